#include "report/freshness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <map>

#include "base/fd.h"
#include "base/file.h"
#include "metrics/metrics.h"

namespace report {
namespace {

constexpr size_t kMostBytes = 1 << 20;
constexpr std::string_view kPrefix = "rate_crawler_", kSuffix = ".prom";

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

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
  // The order of the tests decides: a failed run stays kFailing however old it is, and a missing
  // exit status counts as success. With `now` 10000 the limit is 10000 - 1800 = 8200, so a run at
  // 8199 is late and one at 8200 is not.
  if (run == nullptr || !run->last_run) return State::kUnknown;
  if (run->exit_status.value_or(0) != 0) return State::kFailing;
  if (*run->last_run < static_cast<double>(now - kLateAfter)) return State::kLate;
  return State::kOk;
}

std::vector<TaskRun> ParseMetrics(std::string_view text, const std::string& file) {
  std::map<std::string, TaskRun> runs;
  metrics::ForEachSample(text, [&](const metrics::Sample& s) {
    const std::optional<std::string> task = metrics::LabelValue(s.labels, "task");
    if (!task || task->empty() || !std::isfinite(s.value)) return;
    const double v = s.value;
    TaskRun& r = runs[*task];
    r.task = *task;
    r.file = file;
    if (s.name == "rate_crawler_last_run_timestamp_seconds") {
      r.last_run = v;
    } else if (s.name == "rate_crawler_last_success_timestamp_seconds") {
      r.last_success = v;
    } else if (s.name == "rate_crawler_exit_status") {
      r.exit_status = static_cast<int>(v);
    } else if (s.name == "rate_crawler_consecutive_failures") {
      r.failures_in_a_row = static_cast<int64_t>(v);
    }
  });
  std::vector<TaskRun> out;
  for (auto& [task, run] : runs) out.push_back(std::move(run));
  return out;
}

base::Result<Freshness> ReadMetrics(const std::string& dir) {
  base::UniqueFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return base::ErrnoError("cannot read the metrics directory " + dir);
  // closedir also closes the descriptor its stream was given, so the stream gets a duplicate and
  // dir_fd stays open for the openat calls below.
  DIR* d = fdopendir(dup(dir_fd.get()));
  if (d == nullptr) return base::ErrnoError("cannot read the metrics directory " + dir);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string_view n = e->d_name;
    // At least one character must stand between prefix and suffix; the length test comes first so
    // that the last substr cannot start past the end.
    if (n.size() > kPrefix.size() + kSuffix.size() && StartsWith(n, kPrefix) &&
        n.substr(n.size() - kSuffix.size()) == kSuffix) {
      names.emplace_back(n);
    }
  }
  closedir(d);
  // readdir promises no order; sorting makes `skipped` and the choice between equal runs below
  // repeatable.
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
      // Only a strictly later run replaces the one held, so on a tie the first file by name stays.
      // A run without a time counts as -1.
      if (!added && r.last_run.value_or(-1) > it->second.last_run.value_or(-1)) it->second = r;
    }
  }
  for (auto& [task, run] : by_task) out.tasks.push_back(std::move(run));
  return out;
}

const char* StateName(State s) {
  switch (s) {
    case State::kOk: return "ok";
    case State::kFailing: return "failing";
    case State::kLate: return "late";
    case State::kUnknown: return "unknown";
  }
  return "unknown";
}

}  // namespace report
