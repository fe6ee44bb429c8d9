#include "browser/start_cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "base/fd.h"
#include "base/file.h"
#include "base/sha256.h"
#include "sandbox/rundir.h"

namespace browser {
namespace {

using base::Status;

constexpr char kKept[] = "firefox-profile";
constexpr char kManifest[] = "manifest";
constexpr char kManifestHeader[] = "rate-crawler firefox-profile 1";
constexpr char kCompat[] = "compatibility.ini";
constexpr char kCaches[] = "startupCache";
// Firefox's remote-settings database (the chrome origin's IndexedDB
// database "remote-settings", under the file name Firefox derives from
// it). A new profile fills it at every start from the lists built into
// Firefox (revoked certificates, search engines, blocklists...): about
// half a second of CPU here. Pages cannot write to it.
constexpr char kSettingsDir[] = "storage/permanent/chrome/idb";
constexpr char kSettings[] = "storage/permanent/chrome/idb/3870112724rsegmnoittet-es.sqlite";
constexpr char kSettingsLog[] = "storage/permanent/chrome/idb/3870112724rsegmnoittet-es.sqlite-wal";

constexpr char kDriverCode[] = "driver-code";
constexpr char kGStreamerRegistry[] = "gstreamer-registry.bin";
constexpr char kMesaShaders[] = "mesa-shader-cache";

using Fd = base::UniqueFd;

// A directory of ours that nobody else may write: the code caches in it
// run as the browsers' own code.
Status CheckPrivate(const struct stat& st, const std::string& path) {
  if (!S_ISDIR(st.st_mode)) return Status::Error(path + ": not a directory");
  if (st.st_uid != geteuid()) return Status::Error(path + ": belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return Status::Error(path + ": writable by other users");
  }
  return Status();
}

// A directory above the cache directory: one in which nobody else can
// rename or remove what is ours, so that nobody can put another directory
// in its place.
Status CheckAbove(const struct stat& st, const std::string& path) {
  if (!S_ISDIR(st.st_mode)) return Status::Error(path + ": not a directory");
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return Status::Error(path + ": belongs to another user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
    return Status::Error(path + ": writable by other users");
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

// `path` split into the directory it is in and its own name.
std::pair<std::string, std::string> Split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Moves the entry `name` of `dir` into a marked directory and removes it
// there: gone in one step for anyone who reads it, and swept later by
// RemoveStaleRunDirectories when this process dies before it is removed.
void DropEntry(const std::string& dir, const std::string& name) {
  base::Result<sandbox::OwnedDirectory> bin = sandbox::MakeOwnedDirectory(dir);
  if (!bin.ok()) {
    sandbox::RemoveTree(dir + "/" + name);
    return;
  }
  const std::string from = dir + "/" + name;
  if (rename(from.c_str(), (bin.value.path + "/" + name).c_str()) != 0 && errno != ENOENT) {
    sandbox::RemoveTree(from);
  }
  sandbox::RemoveTree(bin.value.path);
}

// ---- Firefox's kept copy ----

// One file of a kept copy, as its manifest lists it.
struct Entry {
  std::string path;  // inside the copy
  off_t size = 0;
  std::string sha256;  // lower-case hex
};

// Whether `path` names a file a kept copy may hold.
bool Keepable(const std::string& path) {
  if (path == kCompat || path == kSettings || path == kSettingsLog) return true;
  const auto [dir, name] = Split(path);
  return dir == kCaches && !name.empty() && name[0] != '.';
}

std::string Manifest(const std::vector<Entry>& entries) {
  std::string out = std::string(kManifestHeader) + "\n";
  for (const Entry& e : entries) {
    out += e.sha256 + " " + std::to_string(e.size) + " " + e.path + "\n";
  }
  return out;
}

// The entries `text` lists, or nothing when it is not a whole manifest of
// keepable files with compatibility.ini among them.
std::optional<std::vector<Entry>> ParseManifest(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kManifestHeader) return std::nullopt;
  std::vector<Entry> out;
  bool compat = false;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    Entry e;
    long long size = -1;
    std::string rest;
    if (!(f >> e.sha256 >> size >> e.path) || (f >> rest) || size < 0 ||
        e.sha256.size() != 64 || e.sha256.find_first_not_of("0123456789abcdef") != std::string::npos ||
        !Keepable(e.path)) {
      return std::nullopt;
    }
    e.size = static_cast<off_t>(size);
    compat = compat || e.path == kCompat;
    out.push_back(std::move(e));
  }
  // A manifest cut short ends without its newline.
  if (!compat || text.empty() || text.back() != '\n') return std::nullopt;
  return out;
}

// How a copy of one file went.
enum class Copied {
  kWhole,
  kDamaged,  // the source is not what was asked for
  kFailed,   // the copy could not be written, or read
};

// Reads the whole of the regular file `name` in the directory `dir` into
// `out`, without following a link.
Copied ReadWhole(int dir, const char* name, std::string* out) {
  base::FileRead r = base::ReadFile(dir, name);
  switch (r.outcome) {
    case base::FileRead::Outcome::kWhole:
      out->append(r.data);
      return Copied::kWhole;
    case base::FileRead::Outcome::kNotOpened:
      return r.error == ENOENT || r.error == ELOOP ? Copied::kDamaged : Copied::kFailed;
    case base::FileRead::Outcome::kNotRegular:
      return Copied::kDamaged;
    default:
      return r.error == EIO ? Copied::kDamaged : Copied::kFailed;
  }
}

// Copies the regular file at the relative path `path` of the directory
// `from` into `to` (its directories made there), whole or not at all,
// and gives its size and SHA-256 in `got`. With `want`, a source of
// another size or hash is damaged (and not copied). With `sync`, the copy
// is flushed to disk. `data` gets the contents when not null.
Copied CopyFile(int from, int to, const std::string& path, const Entry* want, bool sync,
                Entry* got, std::string* data) {
  const auto [dir, name] = Split(path);
  // What is missing, or a link, is not what was kept.
  const auto opened = [] {
    return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? Copied::kDamaged
                                                                 : Copied::kFailed;
  };
  Fd in_dir(dir.empty() ? dup(from) : OpenPath(from, dir, false));
  if (in_dir.get() < 0) return opened();
  Fd in(openat(in_dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return opened();
  struct stat st;
  if (fstat(in.get(), &st) != 0) return Copied::kFailed;
  if (!S_ISREG(st.st_mode) || (want && st.st_size != want->size)) return Copied::kDamaged;
  Fd out_dir(dir.empty() ? dup(to) : OpenPath(to, dir, true));
  if (out_dir.get() < 0) return Copied::kFailed;
  Fd out(openat(out_dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0600));
  if (out.get() < 0) return Copied::kFailed;
  base::Sha256 digest;
  Copied result = digest.ok() ? Copied::kWhole : Copied::kFailed;
  std::string buf(1 << 20, '\0');
  off_t total = 0;
  while (result == Copied::kWhole) {
    const ssize_t n = read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // An unreadable file (EIO) is as good as lost.
      result = errno == EIO ? Copied::kDamaged : Copied::kFailed;
      break;
    }
    if (n == 0) break;
    total += n;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (!digest.Update(chunk) ||
        !base::WriteAll(out.get(), chunk).ok()) {
      result = Copied::kFailed;
    }
    if (data) data->append(chunk);
  }
  std::optional<std::string> hex;
  if (result == Copied::kWhole && !(hex = digest.HexDigest())) result = Copied::kFailed;
  if (result == Copied::kWhole) {
    got->path = path;
    got->size = total;
    got->sha256 = std::move(*hex);
    if (want && (got->size != want->size || got->sha256 != want->sha256)) result = Copied::kDamaged;
  }
  if (result == Copied::kWhole && sync && (fsync(out.get()) != 0 || fsync(out_dir.get()) != 0)) {
    result = Copied::kFailed;
  }
  if (result != Copied::kWhole) unlinkat(out_dir.get(), name.c_str(), 0);
  return result;
}

// The names of the regular files and other entries of the directory
// `path` under `at`, but for those starting with a dot.
std::vector<std::string> Names(int at, const char* path) {
  std::vector<std::string> names;
  const int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return names;
  }
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

// Copies the caches of the profile `from` (compatibility.ini, every file of
// startupCache, the remote-settings database when there is one) into `to`,
// each flushed, and lists them in `entries`.
Status CopyCaches(int from, int to, std::vector<Entry>* entries) {
  std::vector<std::string> paths = {kCompat};
  for (const std::string& n : Names(from, kCaches)) paths.push_back(std::string(kCaches) + "/" + n);
  if (faccessat(from, kSettings, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    paths.push_back(kSettings);
    if (faccessat(from, kSettingsLog, F_OK, AT_SYMLINK_NOFOLLOW) == 0) paths.push_back(kSettingsLog);
  }
  for (const std::string& p : paths) {
    Entry e;
    if (CopyFile(from, to, p, nullptr, true, &e, nullptr) != Copied::kWhole) {
      return Status::Error("copying " + p);
    }
    entries->push_back(std::move(e));
  }
  return Status();
}

}  // namespace

base::Result<std::string> UsableCacheDirectory(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return Status::Error("not an absolute path");
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto [parent, name] = Split(path);
  if (parent.empty()) parent.assign(1, '/');  // not = "/": a false -Wrestrict of GCC 12
  // The directories above, links resolved, each checked from the root down.
  char real[PATH_MAX];
  if (!realpath(parent.c_str(), real)) return base::ErrnoError(parent);
  if (name == "." || name == ".." || name.empty()) {
    return Status::Error(dir + ": not a directory name");
  }
  const std::string above = real;
  for (size_t end = 1;; end = above.find('/', end + 1)) {
    const std::string p = end == std::string::npos ? above : above.substr(0, end);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return base::ErrnoError(p);
    if (Status s = CheckAbove(st, p); !s.ok()) return s;
    if (end == std::string::npos) break;
  }
  path = (above == "/" ? "" : above) + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || mkdir(path.c_str(), 0700) != 0 || lstat(path.c_str(), &st) != 0) {
      return base::ErrnoError(path);
    }
  }
  if (Status s = CheckPrivate(st, path); !s.ok()) return s;
  return path;
}

std::map<std::string, std::optional<std::string>> WebKitCacheEnvironment(const std::string& dir) {
  return {{"GST_REGISTRY", dir + "/" + kGStreamerRegistry},
          {"MESA_SHADER_CACHE_DIR", dir + "/" + kMesaShaders},
          // Mesa's own bound is a gigabyte; a crawl compiles a few shaders.
          {"MESA_SHADER_CACHE_MAX_SIZE", "64M"}};
}

std::map<std::string, std::optional<std::string>> DriverCacheEnvironment(
    const std::optional<std::string>& dir) {
  if (!dir) return {};
  return {{"NODE_COMPILE_CACHE", *dir + "/" + kDriverCode}};
}

void DropDriverCode(const std::string& dir) { DropEntry(dir, kDriverCode); }

void DropWebKitCaches(const std::string& dir) {
  DropEntry(dir, kGStreamerRegistry);
  DropEntry(dir, kMesaShaders);
}

Status FirefoxStartCache::Seed(const std::string& profile) {
  seeded_.clear();
  seeded_settings_ = false;
  kept_dev_ = 0;
  kept_ino_ = 0;
  if (mkdir(profile.c_str(), 0700) != 0) return base::ErrnoError("making " + profile);
  // Copies, and removals, whose maker died on the way.
  sandbox::RemoveStaleRunDirectories(dir_);
  Fd kept(open((dir_ + "/" + kKept).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (kept.get() < 0) return Status();  // nothing kept yet
  struct stat st;
  // One that is not ours alone is replaced by the copy this run keeps.
  if (fstat(kept.get(), &st) != 0 || !CheckPrivate(st, kKept).ok()) return Status();
  Fd to(open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (to.get() < 0) return base::ErrnoError(profile);
  kept_dev_ = st.st_dev;
  kept_ino_ = st.st_ino;

  Copied result = Copied::kWhole;
  std::string compat;
  bool settings = false;
  std::string listed;
  std::optional<std::vector<Entry>> entries;
  result = ReadWhole(kept.get(), kManifest, &listed);
  if (result == Copied::kWhole && !(entries = ParseManifest(listed))) result = Copied::kDamaged;
  for (size_t i = 0; entries && i < entries->size() && result == Copied::kWhole; ++i) {
    const Entry& e = (*entries)[i];
    Entry got;
    result = CopyFile(kept.get(), to.get(), e.path, &e, false, &got,
                      e.path == kCompat ? &compat : nullptr);
    settings = settings || e.path == kSettings;
  }
  if (result != Copied::kWhole) {
    // A cold start rather than a part of the caches.
    unlinkat(to.get(), kCompat, 0);
    sandbox::RemoveTree(profile + "/" + kCaches);
    sandbox::RemoveTree(profile + "/storage");
    if (result == Copied::kDamaged) Drop();
    kept_dev_ = 0;
    kept_ino_ = 0;
    return Status();
  }
  seeded_ = compat;
  seeded_settings_ = settings;
  return Status();
}

void FirefoxStartCache::Drop() {
  if (kept_ino_ == 0) return;
  struct stat st;
  const std::string kept = dir_ + "/" + kKept;
  if (lstat(kept.c_str(), &st) == 0 && st.st_dev == kept_dev_ && st.st_ino == kept_ino_) {
    DropEntry(dir_, kKept);
  }
  kept_dev_ = 0;
  kept_ino_ = 0;
}

bool FirefoxStartCache::WantsKeeping(const std::string& profile) const {
  if (seeded_.empty()) return true;
  Fd p(open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (p.get() < 0) return false;
  std::string now;
  if (ReadWhole(p.get(), kCompat, &now) == Copied::kWhole && now != seeded_) return true;
  // A copy kept without the settings database, which this Firefox made.
  if (seeded_settings_) return false;
  return faccessat(p.get(), kSettings, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

Status FirefoxStartCache::Keep(const std::string& profile) const {
  Fd from(open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (from.get() < 0) return base::ErrnoError(profile);
  base::Result<sandbox::OwnedDirectory> fresh = sandbox::MakeOwnedDirectory(dir_);
  if (!fresh.ok()) return fresh.status;
  const std::string path = fresh.value.path;
  const Fd marker = std::move(fresh.value.marker);
  Status s;
  {
    Fd to(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<Entry> entries;
    s = to.get() < 0 ? base::ErrnoError(path) : CopyCaches(from.get(), to.get(), &entries);
    // Flushed before the rename, as every file before it.
    if (s.ok()) s = base::ReplaceFile(to.get(), kManifest, Manifest(entries));
    // The mark stays: until the rename it is what lets a later run sweep
    // a copy whose maker died, and after it nothing reads it.
    if (s.ok() && fsync(to.get()) != 0) s = base::ErrnoError(path);
  }
  const std::string kept = dir_ + "/" + kKept;
  if (s.ok()) {
    // In one step over the kept copy, which then goes; with none, a plain
    // rename (which fails, leaving the other, if another run was first).
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_EXCHANGE) != 0 &&
        (errno != ENOENT || rename(path.c_str(), kept.c_str()) != 0)) {
      s = base::ErrnoError("keeping " + kept);
    }
  }
  if (s.ok()) {
    Fd d(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) (void)fsync(d.get());
  }
  sandbox::RemoveTree(path);
  return s;
}

}  // namespace browser
