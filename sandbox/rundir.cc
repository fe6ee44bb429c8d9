/*
 * Makes, marks, sweeps and deletes the per-run directories, and builds the environment of the
 * children that work in one. RunDirectory::Make sweeps the parent first, then has a new directory
 * made and marked, then adds the subdirectories. The marker file ties making and sweeping
 * together: the maker keeps it locked through an open descriptor, and the sweep takes a directory
 * only when it gets that lock and the recorded process is gone. RemoveTree does the deleting for
 * the sweep, for failed makes and for Remove.
 */
#include "sandbox/rundir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "proc/environment.h"
#include "proc/table.h"

namespace sandbox {
namespace {

using base::Result;
using base::Status;

// Names are built from this prefix and the sweep matches on it, so directories left under an old
// prefix would stay after a change.
constexpr char kPrefix[] = "rate-crawler.";
constexpr char kMarker[] = ".owner";

std::string TempBase(const std::string& temp_dir) {
  if (!temp_dir.empty()) return temp_dir;
  return access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
}

int RemoveEntry(const char* path, const struct stat*, int, FTW*) {
  // Deletes a file or an empty directory, so it relies on children being visited before their
  // parent.
  remove(path);
  return 0;  // go on: remove what can be removed
}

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
    // Points into `kv`. Names are compared whole: PATHX is not kept on account of PATH.
    const std::string_view name(kv.data(), eq);
    bool keep = false;
    for (const char* n : kNames) keep = keep || name == n;
    for (const char* p : kPrefixes) keep = keep || name.starts_with(p);
    if (keep) out.push_back(kv);
  }
  return out;
}

std::vector<std::string> RunDirectory::ChildEnvironment(
    const std::vector<std::string>& env) const {
  const std::string home = path_ + "/home";
  proc::EnvChanges changes = {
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
  // An empty "PATH=" counts as present; the fallback is for no entry at all.
  for (const std::string& kv : allowed) has_path = has_path || kv.starts_with("PATH=");
  if (!has_path) changes["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  return proc::ChangeEnvironment(allowed, changes);
}

void RemoveStaleRunDirectories(const std::string& parent) {
  DIR* d = opendir(parent.c_str());
  if (!d) return;
  // Collected first and deleted after closedir, so the parent does not change while readdir walks
  // it.
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, kPrefix, sizeof kPrefix - 1) != 0) continue;
    const std::string dir = parent + "/" + e->d_name;
    struct stat st;
    // lstat judges a link itself, so a link to a directory fails S_ISDIR and is skipped.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid()) {
      continue;
    }
    const int fd = open((dir + "/" + kMarker).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // not (yet) marked: not ours to judge
    // Zeroed and read one byte short, so sscanf finds a terminator.
    char buf[64] = {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    long long pid = 0;
    unsigned long long start = 0;
    const bool marked =
        n > 0 && std::sscanf(buf, "%lld %llu", &pid, &start) == 2 && pid > 0;
    // The owner holds the lock while it runs, wherever its pid is seen.
    const bool unlocked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Also drops the lock if this sweep got it.
    close(fd);
    if (!marked || !unlocked) continue;
    const std::optional<proc::ProcessInfo> owner = proc::ReadProcess(static_cast<pid_t>(pid));
    // A zombie counts as gone even when its start time matches.
    if (owner && owner->start_time == start && owner->state != 'Z') continue;
    stale.push_back(dir);
  }
  closedir(d);
  for (const std::string& dir : stale) RemoveTree(dir);
}

Result<OwnedDirectory> MakeOwnedDirectory(const std::string& parent) {
  std::string templ = parent + "/" + kPrefix + "XXXXXX";
  if (!mkdtemp(templ.data())) {
    return base::ErrnoError("making a directory in " + parent);
  }
  const std::string path = templ;
  const std::optional<proc::ProcessInfo> self = proc::ReadProcess(getpid());
  base::UniqueFd marker(open((path + "/" + kMarker).c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  const std::string owner = self ? std::to_string(getpid()) + " " +
                                       std::to_string(self->start_time) + "\n"
                                 : "";
  // Locked before the owner is written: a sweep never sees it unlocked
  // with an owner in it.
  if (!marker || !self || flock(marker.get(), LOCK_EX) != 0 ||
      write(marker.get(), owner.data(), owner.size()) != static_cast<ssize_t>(owner.size())) {
    // Saved first, since the cleanup calls may overwrite errno.
    const int err = errno;
    marker.reset();
    RemoveTree(path);
    return base::ErrnoError("marking the directory " + path, err);
  }
  return OwnedDirectory{path, std::move(marker)};
}

Result<std::unique_ptr<RunDirectory>> RunDirectory::Make(const std::string& temp_dir) {
  const std::string parent = TempBase(temp_dir);
  RemoveStaleRunDirectories(parent);
  Result<OwnedDirectory> owned = MakeOwnedDirectory(parent);
  if (!owned.ok()) return owned.status;
  const std::string path = owned.value.path;
  for (const char* sub : {"/home", "/runtime"}) {
    if (mkdir((path + sub).c_str(), 0700) != 0) {
      const int err = errno;
      owned.value.marker.reset();
      RemoveTree(path);
      return base::ErrnoError("making " + path + sub, err);
    }
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<RunDirectory>(new RunDirectory(path, std::move(owned.value.marker)));
}

void RunDirectory::Remove() {
  if (removed_) return;
  removed_ = true;
  // Deleted while the lock is still held, so a sweep in another run does not start on the same
  // tree.
  RemoveTree(path_);
  marker_.reset();
}

void RemoveTree(const std::string& path) {
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

}  // namespace sandbox
