#include "snapshot/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file.h"


namespace snapshot {
namespace {

// "20261220T081503.123456Z": fixed width, so names sort as times do.
std::string Stamp(const base::Time& t) {
  const base::Civil c = t.UTC().Local();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%06dZ",
                static_cast<int>(c.year), c.month, c.day, c.hour, c.minute,
                c.second, static_cast<int>(c.nanos / 1000));
  return buf;
}

// A snapshot's file name: the stamp, "-", an engine, then an extension.
bool IsSnapshotFile(std::string_view name, std::string* stem) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext != "html" && ext != "png" && ext != "json") return false;
  const std::string_view base = name.substr(0, dot);
  constexpr size_t kStamp = 23;  // 20261220T081503.123456Z
  if (base.size() < kStamp + 2 || base[kStamp] != '-') return false;
  for (size_t i = 0; i < kStamp; ++i) {
    const char ch = base[i];
    const bool ok = i == 8 ? ch == 'T' : i == 15 ? ch == '.' : i == 22 ? ch == 'Z'
                                                              : (ch >= '0' && ch <= '9');
    if (!ok) return false;
  }
  const std::string_view engine = base.substr(kStamp + 1);
  if (engine != "chromium" && engine != "firefox" && engine != "webkit") return false;
  *stem = std::string(base);
  return true;
}

// Cuts `text` to the cap; says so in `notes`.
std::string_view Capped(const std::string& text, const char* what,
                        std::vector<std::string>* notes) {
  if (text.size() <= kMaxFileBytes) return text;
  notes->push_back(std::string(what) + " cut to " + std::to_string(kMaxFileBytes) +
                   " of " + std::to_string(text.size()) + " bytes");
  return std::string_view(text).substr(0, kMaxFileBytes);
}

// A new file, put in place whole (never over one already there), 0644 less
// the umask.
base::Status WriteNew(int dir_fd, const std::string& name, std::string_view data) {
  base::Result<std::unique_ptr<base::AtomicFile>> f = base::AtomicFile::Create(
      dir_fd, name, {.mode = 0644, .less_umask = true, .exclusive = true});
  base::Status err = f.ok() ? f.value->Write(data) : f.status;
  if (err.ok()) err = f.value->Commit();
  if (!err.ok()) return base::Status::Error("snapshot: " + err.message());
  return err;
}

// Opens (making it when missing) the directory `name` under `at`; through
// a symbolic link only when `follow` says so.
base::Result<int> OpenDir(int at, const std::string& name, const std::string& shown,
                          bool follow) {
  if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::ErrnoError("snapshot: making " + shown);
  }
  const int fd = ::openat(at, name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return base::ErrnoError("snapshot: opening " + shown);
  return fd;
}

// Removes the oldest snapshots in the directory beyond `keep`.
void Prune(int dir_fd, size_t keep) {
  const int fd = ::dup(dir_fd);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::set<std::string> stems;
  std::vector<std::pair<std::string, std::string>> files;  // stem, name
  while (dirent* e = ::readdir(d)) {
    std::string stem;
    if (!IsSnapshotFile(e->d_name, &stem)) continue;
    stems.insert(stem);
    files.emplace_back(stem, e->d_name);
  }
  ::closedir(d);
  if (stems.size() <= keep) return;
  auto first_kept = stems.begin();
  std::advance(first_kept, stems.size() - keep);
  for (const auto& [stem, name] : files) {
    if (stem < *first_kept) (void)::unlinkat(dir_fd, name.c_str(), 0);
  }
}

// {"action", "selector" or "url", "error"}.
nlohmann::ordered_json StepJSON(const browser::FailedStep& f) {
  nlohmann::ordered_json j = {{"action", f.action}};
  if (f.action == "goto") {
    j["url"] = f.target;
  } else if (!f.target.empty()) {
    j["selector"] = f.target;
  }
  j["error"] = f.error.message();
  return j;
}

}  // namespace

Settings Settings::From(std::string dir, std::string_view keep) {
  Settings s;
  s.dir = std::move(dir);
  if (!keep.empty() && keep.size() <= 9 &&
      std::all_of(keep.begin(), keep.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const size_t n = std::stoul(std::string(keep));
    if (n > 0) s.keep = n;
  }
  return s;
}

base::Result<std::string> Save(const Settings& settings, const Snapshot& s) {
  // SNAPSHOT_DIR is the operator's choice, a link included; what lies
  // inside it is the crawler's, and a link there is refused.
  base::Result<int> top = OpenDir(AT_FDCWD, settings.dir, settings.dir, true);
  if (!top.ok()) return top.status;
  const std::string task_dir = settings.dir + "/" + s.task;
  base::Result<int> dir = OpenDir(top.value, s.task, task_dir, false);
  ::close(top.value);
  if (!dir.ok()) return dir.status;

  const std::string stem = Stamp(s.time) + "-" + browser::EngineName(s.engine);
  std::vector<std::string> notes;
  std::vector<std::string> written;
  base::Status err;
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  const auto part = [&](const base::Result<std::string>& r, const char* what,
                        const char* ext) {
    if (!err.ok()) return;
    if (!r.ok()) {
      notes.push_back(std::string(what) + " not taken: " + r.status.message());
      files[ext] = nullptr;
      return;
    }
    const std::string name = stem + "." + ext;
    err = WriteNew(dir.value, name, Capped(r.value, what, &notes));
    if (err.ok()) {
      written.push_back(name);
      files[ext] = name;
    }
  };
  part(s.html, "html", "html");
  part(s.png, "screenshot", "png");

  if (err.ok()) {
    nlohmann::ordered_json log = nlohmann::ordered_json::array();
    for (const std::string& line : s.lines) {
      // The lines are the logger's JSON objects; one that is not stays text.
      nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(line, nullptr, false);
      log.push_back(parsed.is_discarded() ? nlohmann::ordered_json(line) : std::move(parsed));
    }
    base::Result<std::string> when = base::FormatRFC3339(s.time.UTC());
    // What the page could not tell: null, and why under "unknown".
    nlohmann::ordered_json unknown = nlohmann::ordered_json::object();
    const auto known = [&](const char* key, const auto& r, auto to_json) -> nlohmann::ordered_json {
      if (r.ok()) return to_json(r.value);
      unknown[key] = r.status.message();
      return nullptr;
    };
    const auto same = [](const auto& v) { return nlohmann::ordered_json(v); };
    nlohmann::ordered_json step = nullptr;
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (const browser::FailedStep& f : s.failed_steps) {
      steps.push_back(StepJSON(f));
      if (!s.empty && f.error.message() == s.error) step = steps.back();
    }
    const browser::PageOptions& o = s.options;
    // In the order a reader wants them; the attempt's lines last.
    const nlohmann::ordered_json meta = {
        {"run", s.run},
        {"task", s.task},
        {"engine", browser::EngineName(s.engine)},
        {"attempt", s.retry ? "retry" : "first"},
        {"outcome", s.empty ? "empty" : "failed"},
        {"time", when.value},
        {"error", s.empty ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.error)},
        {"step", step},
        {"requested_url", s.requested_url.empty() ? nlohmann::ordered_json(nullptr)
                                                  : nlohmann::ordered_json(s.requested_url)},
        {"final_url", known("final_url", s.url, same)},
        {"status", known("status", s.report.status, same)},
        {"user_agent", o.user_agent.empty() ? nlohmann::ordered_json(nullptr)
                                            : nlohmann::ordered_json(o.user_agent)},
        {"viewport", o.viewport_width > 0 && o.viewport_height > 0
                         ? nlohmann::ordered_json{{"width", o.viewport_width},
                                                  {"height", o.viewport_height}}
                         : nlohmann::ordered_json(nullptr)},
        {"console_errors", known("console_errors", s.report.console_errors, same)},
        {"failed_requests",
         known("failed_requests", s.report.failed_requests,
               [](const std::vector<browser::FailedRequest>& list) {
                 nlohmann::ordered_json out = nlohmann::ordered_json::array();
                 for (const browser::FailedRequest& r : list) {
                   out.push_back({{"url", r.url}, {"error", r.error}});
                 }
                 return out;
               })},
        {"failed_steps", steps},
        {"unknown", unknown},
        {"files", files},
        {"notes", notes},
        {"log", log},
    };
    // Page text may hold invalid UTF-8: it is replaced, never refused.
    const std::string text =
        meta.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::vector<std::string> json_notes;
    err = WriteNew(dir.value, stem + ".json", Capped(text, "json", &json_notes));
    if (err.ok()) written.push_back(stem + ".json");
  }
  if (!err.ok()) {
    for (const std::string& name : written) (void)::unlinkat(dir.value, name.c_str(), 0);
    ::close(dir.value);
    return err;
  }
  Prune(dir.value, settings.keep);
  ::close(dir.value);
  return task_dir + "/" + stem + ".json";
}

base::Status SaveLastSuccess(const Settings& settings, const std::string& task,
                             std::string_view html) {
  base::Result<int> top = OpenDir(AT_FDCWD, settings.dir, settings.dir, true);
  if (!top.ok()) return top.status;
  base::Result<int> dir = OpenDir(top.value, task, settings.dir + "/" + task, false);
  ::close(top.value);
  if (!dir.ok()) return dir.status;
  // Flushed like any replaced file: the old page or the new one, whole.
  const base::Status st =
      base::ReplaceFile(dir.value, kLastSuccess, html.substr(0, kMaxFileBytes),
                        {.mode = 0644, .less_umask = true});
  ::close(dir.value);
  return st;
}

}  // namespace snapshot
