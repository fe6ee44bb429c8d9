#include "browser/start_cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/fd.h"
#include "sandbox/rundir.h"

namespace browser {
namespace {

using base::Status;

constexpr char kKept[] = "firefox-profile";
constexpr char kCompat[] = "compatibility.ini";
constexpr char kCaches[] = "startupCache";
// Firefox's remote-settings database (the chrome origin's IndexedDB
// database "remote-settings", under the file name Firefox derives from
// it). A new profile fills it at every start from the lists built into
// Firefox (revoked certificates, search engines, blocklists...): about
// half a second of CPU here. Pages cannot write to it.
constexpr char kSettingsDir[] = "storage/permanent/chrome/idb";
constexpr char kSettings[] = "3870112724rsegmnoittet-es.sqlite";
constexpr char kSettingsLog[] = "3870112724rsegmnoittet-es.sqlite-wal";

Status Errno(const std::string& what) { return base::ErrnoError(what); }

using Fd = base::UniqueFd;

// A directory of ours that nobody else may write: the code caches in it
// run as Firefox's own code.
Status CheckPrivate(const struct stat& st, const std::string& path) {
  if (!S_ISDIR(st.st_mode)) return Status::Error(path + ": not a directory");
  if (st.st_uid != geteuid()) return Status::Error(path + ": belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return Status::Error(path + ": writable by other users");
  }
  return Status();
}

// Reads the whole of `name` in the directory `dir`; a symbolic link or
// anything but a regular file fails.
base::Result<std::string> ReadAt(int dir, const char* name) {
  Fd f(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.get() < 0) return Errno(name);
  struct stat st;
  if (fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Status::Error(std::string(name) + ": not a regular file");
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno(name);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Copies the regular file `name` from the directory `from` to `to`, whole
// or not at all (a failed copy removes what it wrote).
Status CopyAt(int from, int to, const char* name, bool sync) {
  Fd in(openat(from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return Errno(name);
  struct stat st;
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Status::Error(std::string(name) + ": not a regular file");
  }
  Fd out(openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return Errno(name);
  off_t left = st.st_size;
  while (left > 0) {
    // sendfile, unlike copy_file_range, crosses file systems (the run
    // directory is often on /dev/shm).
    const ssize_t n = sendfile(out.get(), in.get(), nullptr, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Changed underneath us: no whole copy.
      const Status s = n < 0 ? Errno(name) : Status::Error(std::string(name) + ": shrank");
      unlinkat(to, name, 0);
      return s;
    }
    left -= n;
  }
  if (sync && fsync(out.get()) != 0) {
    const Status s = Errno(name);
    unlinkat(to, name, 0);
    return s;
  }
  return Status();
}

// Opens the directory at the relative path `path` under `at`, one
// component at a time so that no link is followed on the way; with `make`,
// missing components are made (mode 0700). Returns the descriptor, or -1
// with errno set.
int OpenPath(int at, const std::string& path, bool make) {
  int dir = dup(at);
  size_t begin = 0;
  while (dir >= 0 && begin < path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(begin, end - begin);
    begin = end + 1;
    if (make && mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) {
      const int e = errno;
      close(dir);
      errno = e;
      return -1;
    }
    const int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    close(dir);
    errno = e;
    dir = next;
  }
  return dir;
}

// Copies the remote-settings database, with its write-ahead log when there
// is one, from the directory `from` into `to`: true when copied, false
// when `from` has no such database.
base::Result<bool> CopySettings(int from, int to, bool sync) {
  Fd in(OpenPath(from, kSettingsDir, false));
  if (in.get() < 0 && errno == ENOENT) return false;
  if (in.get() < 0) return Errno(kSettingsDir);
  if (faccessat(in.get(), kSettings, F_OK, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return false;
  }
  Fd out(OpenPath(to, kSettingsDir, true));
  if (out.get() < 0) return Errno(kSettingsDir);
  if (Status s = CopyAt(in.get(), out.get(), kSettings, sync); !s.ok()) return s;
  if (faccessat(in.get(), kSettingsLog, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    if (Status s = CopyAt(in.get(), out.get(), kSettingsLog, sync); !s.ok()) return s;
  }
  if (sync && fsync(out.get()) != 0) return Errno(kSettingsDir);
  return true;
}

// Copies the caches (every regular file of startupCache), the
// remote-settings database when `from` has it, and then compatibility.ini
// from the directory `from` into `to`, whose startupCache must not exist
// yet. `settings` tells whether the database was copied.
Status CopyCaches(int from, int to, bool sync, bool* settings) {
  Fd caches_in(openat(from, kCaches, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (caches_in.get() < 0) return Errno(kCaches);
  if (mkdirat(to, kCaches, 0700) != 0) return Errno(kCaches);
  Fd caches_out(openat(to, kCaches, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (caches_out.get() < 0) return Errno(kCaches);
  DIR* d = fdopendir(dup(caches_in.get()));
  if (!d) return Errno(kCaches);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& n : names) {
    if (Status s = CopyAt(caches_in.get(), caches_out.get(), n.c_str(), sync); !s.ok()) return s;
  }
  if (sync && fsync(caches_out.get()) != 0) return Errno(kCaches);
  const base::Result<bool> copied = CopySettings(from, to, sync);
  if (!copied.ok()) return copied.status;
  *settings = copied.value;
  // Last: without it Firefox trusts none of the caches.
  return CopyAt(from, to, kCompat, sync);
}

}  // namespace

base::Result<std::string> UsableCacheDirectory(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return Status::Error("not an absolute path");
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || mkdir(dir.c_str(), 0700) != 0 || lstat(dir.c_str(), &st) != 0) {
      return Errno(dir);
    }
  }
  if (Status s = CheckPrivate(st, dir); !s.ok()) return s;
  return dir;
}

std::map<std::string, std::optional<std::string>> WebKitCacheEnvironment(const std::string& dir) {
  return {{"GST_REGISTRY", dir + "/gstreamer-registry.bin"},
          {"MESA_SHADER_CACHE_DIR", dir + "/mesa-shader-cache"},
          // Mesa's own bound is a gigabyte; a crawl compiles a few shaders.
          {"MESA_SHADER_CACHE_MAX_SIZE", "64M"}};
}

std::map<std::string, std::optional<std::string>> DriverCacheEnvironment(
    const std::optional<std::string>& dir) {
  if (!dir) return {};
  return {{"RATE_CRAWLER_CODE_CACHE", *dir + "/driver-code"}};
}

Status FirefoxStartCache::Seed(const std::string& profile) {
  seeded_.clear();
  seeded_settings_ = false;
  if (mkdir(profile.c_str(), 0700) != 0) return Errno("making " + profile);
  // Copies whose maker died on the way.
  sandbox::RemoveStaleRunDirectories(dir_);
  Fd kept(open((dir_ + "/" + kKept).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (kept.get() < 0) return Status();  // nothing kept yet
  struct stat st;
  if (fstat(kept.get(), &st) != 0 || !CheckPrivate(st, kKept).ok()) return Status();
  Fd to(open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (to.get() < 0) return Errno(profile);
  base::Result<std::string> compat = ReadAt(kept.get(), kCompat);
  bool settings = false;
  if (!compat.ok() || !CopyCaches(kept.get(), to.get(), false, &settings).ok()) {
    // A cold start rather than part of the caches.
    unlinkat(to.get(), kCompat, 0);
    sandbox::RemoveTree(profile + "/" + kCaches);
    sandbox::RemoveTree(profile + "/storage");
    return Status();
  }
  seeded_ = compat.value;
  seeded_settings_ = settings;
  return Status();
}

bool FirefoxStartCache::WantsKeeping(const std::string& profile) const {
  if (seeded_.empty()) return true;
  Fd p(open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (p.get() < 0) return false;
  base::Result<std::string> now = ReadAt(p.get(), kCompat);
  if (now.ok() && now.value != seeded_) return true;
  // A copy kept without the settings database, which this Firefox made.
  if (seeded_settings_) return false;
  Fd dir(OpenPath(p.get(), kSettingsDir, false));
  return dir.get() >= 0 && faccessat(dir.get(), kSettings, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

Status FirefoxStartCache::Keep(const std::string& profile) const {
  Fd from(open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (from.get() < 0) return Errno(profile);
  base::Result<sandbox::OwnedDirectory> fresh = sandbox::MakeOwnedDirectory(dir_);
  if (!fresh.ok()) return fresh.status;
  const std::string path = fresh.value.path;
  const Fd marker = std::move(fresh.value.marker);
  Status s;
  {
    Fd to(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool settings = false;
    s = to.get() < 0 ? Errno(path) : CopyCaches(from.get(), to.get(), true, &settings);
    // The mark stays: until the rename it is what lets a later run sweep
    // a copy whose maker died, and after it nothing reads it.
    if (s.ok() && fsync(to.get()) != 0) s = Errno(path);
  }
  const std::string kept = dir_ + "/" + kKept;
  if (s.ok()) {
    // In one step over the kept copy, which then goes; with none, a plain
    // rename (which fails, leaving the other, if another run was first).
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_EXCHANGE) != 0 &&
        (errno != ENOENT || rename(path.c_str(), kept.c_str()) != 0)) {
      s = Errno("keeping " + kept);
    }
  }
  sandbox::RemoveTree(path);
  return s;
}

}  // namespace browser
