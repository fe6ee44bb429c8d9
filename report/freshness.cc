#include "report/freshness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <map>

#include "base/fd.h"
#include "base/file.h"

namespace report {
namespace {

constexpr size_t kMostBytes = 1 << 20;
constexpr std::string_view kPrefix = "rate_crawler_", kSuffix = ".prom";

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The value of label `key` in a label set `{a="x",b="y"}` (escapes read),
// or nothing.
std::optional<std::string> LabelValue(std::string_view labels, std::string_view key) {
  size_t i = 0;
  while (i < labels.size()) {
    while (i < labels.size() && (labels[i] == ' ' || labels[i] == ',')) ++i;
    const size_t eq = labels.find('=', i);
    if (eq == std::string_view::npos || eq + 1 >= labels.size() || labels[eq + 1] != '"') break;
    std::string_view name = labels.substr(i, eq - i);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    std::string value;
    size_t k = eq + 2;
    for (; k < labels.size() && labels[k] != '"'; ++k) {
      if (labels[k] == '\\' && k + 1 < labels.size()) {
        ++k;
        value.push_back(labels[k] == 'n' ? '\n' : labels[k]);
      } else {
        value.push_back(labels[k]);
      }
    }
    if (name == key) return value;
    i = k + 1;
  }
  return std::nullopt;
}

std::optional<double> Number(std::string_view v) {
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// The whole of a regular file, or nothing.
std::optional<std::string> ReadRegular(int dir_fd, const char* name, std::string* why) {
  base::FileRead r = base::ReadFile(dir_fd, name, kMostBytes);
  switch (r.outcome) {
    case base::FileRead::Outcome::kWhole:
      return std::move(r.data);
    case base::FileRead::Outcome::kNotOpened:
      *why = std::string("cannot open: ") + std::strerror(r.error);
      break;
    case base::FileRead::Outcome::kNotRegular:
      *why = "not a regular file";
      break;
    case base::FileRead::Outcome::kReadFailed:
      *why = std::string("cannot read: ") + std::strerror(r.error);
      break;
    case base::FileRead::Outcome::kTooLarge:
      *why = "larger than 1 MiB";
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string TaskOf(std::string_view parser) {
  if (parser == "apap") return "apa";
  return std::string(parser);
}

const TaskRun* Freshness::Find(std::string_view parser) const {
  const std::string task = TaskOf(parser);
  for (const TaskRun& r : tasks) {
    if (r.task == task) return &r;
  }
  return nullptr;
}

State StateOf(const TaskRun* run, int64_t now) {
  if (run == nullptr || !run->last_run) return State::kUnknown;
  if (run->exit_status.value_or(0) != 0) return State::kFailing;
  if (*run->last_run < static_cast<double>(now - kLateAfter)) return State::kLate;
  return State::kOk;
}

std::vector<TaskRun> ParseMetrics(std::string_view text, const std::string& file) {
  std::map<std::string, TaskRun> runs;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t name_end = line.find_first_of("{ ");
    if (name_end == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, name_end);
    std::string_view labels, rest = line.substr(name_end);
    if (rest[0] == '{') {
      const size_t close = rest.rfind('}');
      if (close == std::string_view::npos) continue;
      labels = rest.substr(1, close - 1);
      rest = rest.substr(close + 1);
    }
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    rest = rest.substr(0, rest.find(' '));  // a timestamp may follow
    const std::optional<std::string> task = LabelValue(labels, "task");
    const std::optional<double> v = Number(rest);
    if (!task || task->empty() || !v) continue;
    TaskRun& r = runs[*task];
    r.task = *task;
    r.file = file;
    if (name == "rate_crawler_last_run_timestamp_seconds") {
      r.last_run = *v;
    } else if (name == "rate_crawler_last_success_timestamp_seconds") {
      r.last_success = *v;
    } else if (name == "rate_crawler_exit_status") {
      r.exit_status = static_cast<int>(*v);
    } else if (name == "rate_crawler_consecutive_failures") {
      r.failures_in_a_row = static_cast<int64_t>(*v);
    }
  }
  std::vector<TaskRun> out;
  for (auto& [task, run] : runs) out.push_back(std::move(run));
  return out;
}

base::Result<Freshness> ReadMetrics(const std::string& dir) {
  base::UniqueFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return base::ErrnoError("cannot read the metrics directory " + dir);
  DIR* d = fdopendir(dup(dir_fd.get()));
  if (d == nullptr) return base::ErrnoError("cannot read the metrics directory " + dir);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string_view n = e->d_name;
    if (n.size() > kPrefix.size() + kSuffix.size() && StartsWith(n, kPrefix) &&
        n.substr(n.size() - kSuffix.size()) == kSuffix) {
      names.emplace_back(n);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());

  Freshness out;
  out.dir = dir;
  std::map<std::string, TaskRun> by_task;
  for (const std::string& name : names) {
    std::string why;
    std::optional<std::string> text = ReadRegular(dir_fd.get(), name.c_str(), &why);
    if (!text) {
      out.skipped.push_back(name + ": " + why);
      continue;
    }
    std::vector<TaskRun> runs = ParseMetrics(*text, name);
    if (runs.empty()) out.skipped.push_back(name + ": no task's figures");
    for (TaskRun& r : runs) {
      auto [it, added] = by_task.emplace(r.task, r);
      if (!added && r.last_run.value_or(-1) > it->second.last_run.value_or(-1)) it->second = r;
    }
  }
  for (auto& [task, run] : by_task) out.tasks.push_back(std::move(run));
  return out;
}

}  // namespace report
