#include "snapshot/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"


namespace snapshot {
namespace {

// A page's snapshot may hold what its addresses and texts tell: readable by
// the crawler's group, never by every user.
constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;

// "20261220T081503.123456Z": fixed width, so names sort as times do.
std::string Stamp(const base::Time& t) {
  const base::Civil c = t.UTC().Local();
  char buf[40];
  // Nanoseconds are cut, not rounded: 999999999 prints as 999999, so the fraction stays at six
  // digits. IsSnapshotFile depends on this exact layout.
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%06dZ",
                static_cast<int>(c.year), c.month, c.day, c.hour, c.minute,
                c.second, static_cast<int>(c.nanos / 1000));
  return buf;
}

// A snapshot's file name: the stamp, "-", an engine, then an extension.
bool IsSnapshotFile(std::string_view name, std::string* stem) {
  // Prune deletes whatever passes this check, so it tests the whole name; other files in the
  // directory are left alone.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext != "html" && ext != "png" && ext != "json") return false;
  const std::string_view base = name.substr(0, dot);
  constexpr size_t kStamp = 23;  // 20261220T081503.123456Z
  // Needs the stamp, the dash and at least one character of engine name.
  if (base.size() < kStamp + 2 || base[kStamp] != '-') return false;
  for (size_t i = 0; i < kStamp; ++i) {
    const char ch = base[i];
    const bool ok = i == 8 ? ch == 'T' : i == 15 ? ch == '.' : i == 22 ? ch == 'Z'
                                                              : (ch >= '0' && ch <= '9');
    if (!ok) return false;
  }
  const std::string_view engine = base.substr(kStamp + 1);
  // Files of an engine missing from this list would be neither counted nor removed by Prune.
  if (engine != "chromium" && engine != "firefox" && engine != "webkit") return false;
  *stem = std::string(base);
  return true;
}

// Cuts `text` to the cap; says so in `notes`.
std::string_view Capped(const std::string& text, const char* what,
                        std::vector<std::string>* notes) {
  // The result points into `text`, which must outlive it. A text of exactly the cap is not cut and
  // adds no note.
  if (text.size() <= kMaxFileBytes) return text;
  notes->push_back(std::string(what) + " cut to " + std::to_string(kMaxFileBytes) +
                   " of " + std::to_string(text.size()) + " bytes");
  return std::string_view(text).substr(0, kMaxFileBytes);
}

// A new file, put in place whole (never over one already there), kFileMode
// less the umask.
base::Status WriteNew(int dir_fd, const std::string& name, std::string_view data) {
  base::Result<std::unique_ptr<base::AtomicFile>> f = base::AtomicFile::Create(
      dir_fd, name, {.mode = kFileMode, .less_umask = true, .exclusive = true});
  base::Status err = f.ok() ? f.value->Write(data) : f.status;
  if (err.ok()) err = f.value->Commit();
  if (!err.ok()) return base::Status::Error("snapshot: " + err.message());
  return err;
}

// Opens (making it when missing) the directory `name` under `at`; through
// a symbolic link only when `follow` says so.
base::Result<int> OpenDir(int at, const std::string& name, const std::string& shown,
                          bool follow) {
  if (::mkdirat(at, name.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return base::ErrnoError("snapshot: making " + shown);
  }
  const int fd = ::openat(at, name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return base::ErrnoError("snapshot: opening " + shown);
  return fd;
}

// The task's directory is the crawler's: one made wider (by an older
// version) is narrowed to kDirMode.
void TightenDir(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~kDirMode) != 0) {
    (void)::fchmod(fd, st.st_mode & kDirMode);
  }
}

// Removes the oldest snapshots in the directory beyond `keep`.
void Prune(int dir_fd, size_t keep) {
  // closedir closes the descriptor it works on, so it gets a duplicate; `dir_fd` is still needed
  // for the deletions below and by the caller.
  const int fd = ::dup(dir_fd);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  // Counts stems, not files: the html, png and json of one read are one snapshot. The set is
  // sorted, so the oldest stem comes first.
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
  // With 5 stems and keep 3 this moves 2 on, to the third oldest; the files of the two before it
  // go. The return above keeps the subtraction from wrapping.
  std::advance(first_kept, stems.size() - keep);
  for (const auto& [stem, name] : files) {
    if (stem < *first_kept) (void)::unlinkat(dir_fd, name.c_str(), 0);
  }
}

// How much of each field the JSON keeps: the first `items` of each list,
// the first `text` bytes of each text.
struct Bounds {
  size_t items;
  size_t text;
};
constexpr Bounds kFieldBounds = {100, 16u << 10};

// What the bounds left out, told inside the JSON.
struct LeftOut {
  std::map<std::string, size_t> items;  // list: entries left out
  size_t texts = 0;                      // texts cut
};

// The snapshot's JSON with every field bounded and no address keeping its
// user-info.
class MetaWriter {
 public:
  explicit MetaWriter(Bounds bounds) : bounds_(bounds) {}

  nlohmann::ordered_json Text(std::string_view raw) {
    std::string text = base::WithoutUserInfo(raw);
    if (text.size() <= bounds_.text) return text;
    const std::string_view kept = base::Utf8PrefixBytes(text, bounds_.text);
    ++left_out_.texts;
    return std::string(kept) + " [" + std::to_string(text.size() - kept.size()) +
           " bytes cut]";
  }
  nlohmann::ordered_json TextOrNull(std::string_view raw) {
    return raw.empty() ? nlohmann::ordered_json(nullptr) : Text(raw);
  }

  // The first entries of `list` as `to_json` makes them.
  template <typename T, typename F>
  nlohmann::ordered_json List(const char* name, const std::vector<T>& list, F to_json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (size_t i = 0; i < list.size() && i < bounds_.items; ++i) out.push_back(to_json(list[i]));
    if (list.size() > bounds_.items) left_out_.items[name] = list.size() - bounds_.items;
    return out;
  }

  // {"action", "selector" or "url", "error"}.
  nlohmann::ordered_json Step(const browser::FailedStep& f) {
    nlohmann::ordered_json j = {{"action", Text(f.action)}};
    if (f.action == "goto") {
      j["url"] = Text(f.target);
    } else if (!f.target.empty()) {
      j["selector"] = Text(f.target);
    }
    j["error"] = Text(f.error.message());
    return j;
  }

  // A log line: the logger's JSON object; one that is not, or is too
  // long, stays (cut) text.
  nlohmann::ordered_json LogLine(const std::string& line) {
    if (line.size() <= bounds_.text) {
      nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) return parsed;
    }
    return Text(line);
  }

  const LeftOut& left_out() const { return left_out_; }

 private:
  const Bounds bounds_;
  LeftOut left_out_;
};

// The snapshot's JSON text within `bounds`.
std::string MetaText(const Snapshot& s, const nlohmann::ordered_json& files,
                     std::vector<std::string> notes, Bounds bounds) {
  MetaWriter w(bounds);
  nlohmann::ordered_json log =
      w.List("log", s.lines, [&w](const std::string& line) { return w.LogLine(line); });
  base::Result<std::string> when = base::FormatRFC3339(s.time.UTC());
  // What the page could not tell: null, and why under "unknown".
  nlohmann::ordered_json unknown = nlohmann::ordered_json::object();
  const auto known = [&](const char* key, const auto& r, auto to_json) -> nlohmann::ordered_json {
    if (r.ok()) return to_json(r.value);
    unknown[key] = w.Text(r.status.message());
    return nullptr;
  };
  const auto same = [](const auto& v) { return nlohmann::ordered_json(v); };
  const auto text = [&w](const std::string& v) { return w.Text(v); };
  nlohmann::ordered_json step = nullptr;
  nlohmann::ordered_json steps = w.List("failed_steps", s.failed_steps,
                                        [&w](const browser::FailedStep& f) { return w.Step(f); });
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!s.empty && s.failed_steps[i].error.message() == s.error) step = steps[i];
  }
  const browser::PageOptions& o = s.options;
  // In the order a reader wants them; the attempt's lines last.
  nlohmann::ordered_json meta = {
      {"run", s.run},
      {"task", s.task},
      {"engine", browser::EngineName(s.engine)},
      {"attempt", s.retry ? "retry" : "first"},
      {"outcome", s.empty ? "empty" : "failed"},
      {"time", when.value},
      {"error", s.empty ? nlohmann::ordered_json(nullptr) : w.Text(s.error)},
      {"step", step},
      {"requested_url", w.TextOrNull(s.requested_url)},
      {"final_url", known("final_url", s.url, text)},
      {"status", known("status", s.report.status, same)},
      {"user_agent", w.TextOrNull(o.user_agent)},
      {"viewport", o.viewport_width > 0 && o.viewport_height > 0
                       ? nlohmann::ordered_json{{"width", o.viewport_width},
                                                {"height", o.viewport_height}}
                       : nlohmann::ordered_json(nullptr)},
      {"console_errors",
       known("console_errors", s.report.console_errors,
             [&](const std::vector<std::string>& list) {
               return w.List("console_errors", list, text);
             })},
      {"failed_requests",
       known("failed_requests", s.report.failed_requests,
             [&](const std::vector<browser::FailedRequest>& list) {
               return w.List("failed_requests", list, [&w](const browser::FailedRequest& r) {
                 return nlohmann::ordered_json{{"url", w.Text(r.url)}, {"error", w.Text(r.error)}};
               });
             })},
      {"failed_steps", steps},
      {"unknown", unknown},
  };
  // What was left out, counted, where anything was.
  const LeftOut& cut = w.left_out();
  if (!cut.items.empty() || cut.texts > 0) {
    nlohmann::ordered_json left = nlohmann::ordered_json::object();
    for (const auto& [name, n] : cut.items) {
      left[name] = n;
      notes.push_back(name + ": " + std::to_string(n) + " entries left out");
    }
    if (cut.texts > 0) {
      left["texts_cut"] = cut.texts;
      notes.push_back(std::to_string(cut.texts) + " texts cut to " +
                      std::to_string(bounds.text) + " bytes");
    }
    meta["left_out"] = left;
  }
  meta["files"] = files;
  nlohmann::ordered_json noted = nlohmann::ordered_json::array();
  for (const std::string& note : notes) noted.push_back(w.Text(note));
  meta["notes"] = noted;
  meta["log"] = log;
  // Page text may hold invalid UTF-8: it is replaced, never refused.
  return meta.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

Settings Settings::From(std::string dir, std::string_view keep) {
  Settings s;
  s.dir = std::move(dir);
  // Nine digits at most, so stoul cannot overflow. "007" gives 7; "", "0", "12x" and ten digits
  // leave the default.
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
  TightenDir(dir.value);

  const std::string stem = Stamp(s.time) + "-" + browser::EngineName(s.engine);
  std::vector<std::string> notes;
  std::vector<std::string> written;
  base::Status err;
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  const auto part = [&](const base::Result<std::string>& r, const char* what,
                        const char* ext) {
    if (!err.ok()) return;
    if (!r.ok()) {
      notes.push_back(std::string(what) + " not taken: " + base::WithoutUserInfo(r.status.message()));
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
    // Escaping may grow a text sixfold: bounds that still give too much are
    // halved until the JSON fits its cap, whole.
    std::string text;
    for (Bounds b = kFieldBounds;; b = {b.items / 2, b.text / 2}) {
      text = MetaText(s, files, notes, b);
      if (text.size() <= kMaxFileBytes || (b.items == 0 && b.text == 0)) break;
    }
    err = WriteNew(dir.value, stem + ".json", text);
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
  TightenDir(dir.value);
  // Flushed like any replaced file: the old page or the new one, whole.
  const base::Status st =
      base::ReplaceFile(dir.value, kLastSuccess, html.substr(0, kMaxFileBytes),
                        {.mode = kFileMode, .less_umask = true});
  ::close(dir.value);
  return st;
}

}  // namespace snapshot
