/*
 * Gives the process a private directory for its browser-side children and clears away those that
 * dead runs left. RunDirectory::Get runs Make once: it sweeps the temporary base, creates and
 * marks a new directory, stores it in `made` and registers EndBrowserSide for exit. The sweep and
 * MakeOwnedDirectory share one protocol, a marker file with pid and start time under an flock.
 * ChildEnvironment turns the directory into the variables a child is started with. EndBrowserSide
 * ends the children before it removes the directory they write to.
 */
#include "browser/rundir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include "base/env.h"
#include "browser/process.h"

namespace browser {
namespace {

using base::Result;
using base::Status;

constexpr char kPrefix[] = "rate-crawler.";
constexpr char kMarker[] = ".owner";

std::string Errno(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

std::string TempBase() {
  const std::string tmp = base::Env("TMPDIR");
  // A TMPDIR that is set is taken untested; if it is unusable, mkdtemp reports it later.
  if (!tmp.empty()) return tmp;
  return access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
}

int RemoveEntry(const char* path, const struct stat*, int, FTW*) {
  remove(path);
  return 0;  // go on: remove what can be removed
}

// The run directory once made, for the exit path.
std::atomic<const RunDirectory*> made{nullptr};
std::atomic<bool> ended{false};

}  // namespace

std::vector<std::string> AllowedEnvironment(
    const std::vector<std::string>& env) {
  static const char* const kNames[] = {
      "PATH",        "LANG",        "LANGUAGE",  "TZ",        "DEBUG",
      "http_proxy",  "https_proxy", "ftp_proxy", "all_proxy", "no_proxy",
      "HTTP_PROXY",  "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY",
  };
  static const char* const kPrefixes[] = {"LC_", "PLAYWRIGHT_"};
  std::vector<std::string> out;
  for (const std::string& kv : env) {
    const size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name(kv.data(), eq);
    bool keep = false;
    // Whole names are compared here and only beginnings below: LC_ALL passes through "LC_", while
    // PATHX matches nothing and is dropped.
    for (const char* n : kNames) keep = keep || name == n;
    for (const char* p : kPrefixes) keep = keep || name.starts_with(p);
    if (keep) out.push_back(kv);
  }
  return out;
}

std::vector<std::string> RunDirectory::ChildEnvironment(
    const std::vector<std::string>& env) const {
  const std::string home = path_ + "/home";
  EnvChanges changes = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_CACHE_HOME", home + "/.cache"},
      {"XDG_DATA_HOME", home + "/.local/share"},
      {"XDG_STATE_HOME", home + "/.local/state"},
      {"XDG_RUNTIME_DIR", path_ + "/runtime"},
      {"TMPDIR", tmp()},
  };
  std::vector<std::string> allowed = AllowedEnvironment(env);
  bool has_path = false;
  // An empty "PATH=" counts as present and is kept; the default is for an environment with no PATH
  // entry.
  for (const std::string& kv : allowed) has_path = has_path || kv.starts_with("PATH=");
  if (!has_path) changes["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  return ChangeEnvironment(allowed, changes);
}

void RemoveStaleRunDirectories(const std::string& base) {
  DIR* d = opendir(base.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, kPrefix, sizeof kPrefix - 1) != 0) continue;
    const std::string dir = base + "/" + e->d_name;
    struct stat st;
    // lstat does not follow links, so a symbolic link with a fitting name is no directory here and
    // is passed over.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid()) {
      continue;
    }
    const int fd = open((dir + "/" + kMarker).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // not (yet) marked: not ours to judge
    char buf[64] = {};
    // At most 63 of the 64 zeroed bytes are filled, so sscanf finds a terminated string. "1234
    // 567890" gives pid 1234 and start 567890; an empty marker gives n = 0 and the directory is
    // left alone.
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    long long pid = 0;
    unsigned long long start = 0;
    const bool marked =
        n > 0 && std::sscanf(buf, "%lld %llu", &pid, &start) == 2 && pid > 0;
    // The owner holds the lock while it runs, wherever its pid is seen.
    const bool unlocked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Closing also gives up the lock, which was taken only as a test.
    close(fd);
    if (!marked || !unlocked) continue;
    const std::optional<ProcessInfo> owner = ReadProcess(static_cast<pid_t>(pid));
    // With "1234 567890" in the marker, a running process 1234 that started at 567890 keeps its
    // directory. One that started at another time merely reuses the pid, and a zombie no longer
    // runs, so neither protects it.
    if (owner && owner->start_time == start && owner->state != 'Z') continue;
    stale.push_back(dir);
  }
  closedir(d);
  // Removal waits until the listing is closed, so the base does not change while readdir walks it.
  for (const std::string& dir : stale) RemoveTree(dir);
}

Result<const RunDirectory*> RunDirectory::Get() {
  // The initialiser runs once, and callers that arrive meanwhile wait for it. An error is kept as
  // well, so Make is not tried again.
  static const Result<const RunDirectory*> once = Make();
  return once;
}

Result<OwnedDirectory> MakeOwnedDirectory(const std::string& base) {
  std::string templ = base + "/" + kPrefix + "XXXXXX";
  // mkdtemp writes the chosen name over the X's in `templ`, which is why it gets the string's own
  // buffer.
  if (!mkdtemp(templ.data())) {
    return Status::Error(Errno("making a directory in " + base, errno));
  }
  const std::string path = templ;
  const std::optional<ProcessInfo> self = ReadProcess(getpid());
  // The flock below waits instead of failing, since a sweep may be holding the lock for the moment
  // of its test.
  const int marker = open((path + "/" + kMarker).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const std::string owner = self ? std::to_string(getpid()) + " " +
                                       std::to_string(self->start_time) + "\n"
                                 : "";
  // Locked before the owner is written: a sweep never sees it unlocked
  // with an owner in it.
  if (marker < 0 || !self || flock(marker, LOCK_EX) != 0 ||
      write(marker, owner.data(), owner.size()) != static_cast<ssize_t>(owner.size())) {
    // Saved first: close and RemoveTree may overwrite errno before the message is built.
    const int err = errno;
    if (marker >= 0) close(marker);
    RemoveTree(path);
    return Status::Error(Errno("marking the directory " + path, err));
  }
  return OwnedDirectory{path, marker};
}

Result<const RunDirectory*> RunDirectory::Make() {
  const std::string base = TempBase();
  RemoveStaleRunDirectories(base);
  Result<OwnedDirectory> owned = MakeOwnedDirectory(base);
  if (!owned.ok()) return owned.status;
  // The marker stays open until the process ends: its lock says this run
  // is alive.
  const std::string path = owned.value.path;
  const int marker = owned.value.marker;
  for (const char* sub : {"/home", "/runtime"}) {
    if (mkdir((path + sub).c_str(), 0700) != 0) {
      const int err = errno;
      close(marker);
      RemoveTree(path);
      return Status::Error(Errno("making " + path + sub, err));
    }
  }
  // Never freed: children use it until the process ends.
  const RunDirectory* dir = new RunDirectory(path);
  // Stored before the exit handler is registered, so that the handler finds the directory.
  made.store(dir);
  std::atexit(EndBrowserSide);
  return dir;
}

Result<std::vector<std::string>> BrowserEnvironment() {
  Result<const RunDirectory*> dir = RunDirectory::Get();
  if (!dir.ok()) return dir.status;
  return dir.value->ChildEnvironment(CurrentEnvironment());
}

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits the contents before their directory, which remove can delete only when it is
  // empty. The walk holds at most 16 directories open at once.
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

void EndBrowserSide() {
  const RunDirectory* dir = made.load();
  if (!dir) {
    EndAllChildren();
    return;
  }
  // The first caller does the work; a later or concurrent one returns at once, without waiting for
  // it to finish. Calls made before a directory exists do not set `ended`, so they do not prevent
  // the later removal.
  if (ended.exchange(true)) return;
  EndAllChildren();
  RemoveTree(dir->path());
}

}  // namespace browser
