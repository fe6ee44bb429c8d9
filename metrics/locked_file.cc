#include "metrics/locked_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "base/file.h"

namespace metrics {
namespace {

// A file we wrote is a few kilobytes; a longer one is not ours, and its
// head will do.
constexpr size_t kMaxRead = 1 << 16;

base::Status Error(const std::string& what) { return base::Status::Error("metrics: " + what); }

base::Status NotRegular(const std::string& shown) {
  return Error(shown + " is not a regular file; left as it is");
}

// What tells another writer's progress: the file's identity and time.
struct Seen {
  ino_t ino = 0;
  int64_t ns = 0;
  bool operator==(const Seen&) const = default;
};
Seen Look(int dir_fd, const std::string& name) {
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec};
}

// The lock, waited for while other runs take turns with it: up to `wait`
// without any of them replacing `name`, and kMaxWaits of that in all.
// Polled: a blocking flock could not be given up on.
constexpr int kMaxWaits = 6;
base::Status Lock(int fd, int dir_fd, const std::string& name, std::chrono::milliseconds wait,
                  std::optional<std::chrono::steady_clock::time_point> give_up,
                  const std::string& shown) {
  const auto start = std::chrono::steady_clock::now();
  const auto last = give_up ? std::min(*give_up, start + kMaxWaits * wait) : start + kMaxWaits * wait;
  auto deadline = std::min(start + wait, last);
  Seen seen = Look(dir_fd, name);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return base::Status();
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::ErrnoError("metrics: locking " + shown);
    const auto now = std::chrono::steady_clock::now();
    if (const Seen s = Look(dir_fd, name); !(s == seen)) {
      seen = s;
      deadline = std::min(now + wait, last);
    }
    if (now >= deadline) {
      return Error(shown + " stayed locked by another process for " +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - start)
                                      .count()) +
                   " ms" + (give_up && now >= *give_up ? ", up to the run's deadline" : ""));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The text of the regular file `name` in `dir_fd`; empty when there is
// none.
base::Result<std::string> ReadPrevious(int dir_fd, const std::string& name,
                                       const std::string& shown) {
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::string();
    return base::ErrnoError("metrics: " + shown);
  }
  if (!S_ISREG(st.st_mode)) return NotRegular(shown);
  // Checked again on the open file: the name may have changed meanwhile.
  base::UniqueFd fd(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return base::ErrnoError("metrics: reading " + shown);
  }
  if (fstat(fd.get(), &st) != 0) return base::ErrnoError("metrics: reading " + shown);
  if (!S_ISREG(st.st_mode)) return NotRegular(shown);
  std::string text;
  char buf[4096];
  while (text.size() < kMaxRead) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("metrics: reading " + shown);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

base::Result<base::UniqueFd> OpenLockFile(int dir_fd, const std::string& name,
                                          const std::string& shown) {
  base::UniqueFd fd(openat(dir_fd, name.c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == ELOOP) return NotRegular(shown);  // a link, not followed
    return base::ErrnoError("metrics: opening " + shown);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return base::ErrnoError("metrics: opening " + shown);
  if (!S_ISREG(st.st_mode)) return NotRegular(shown);
  return fd;
}

base::Status ReplaceUnderLock(
    const LockedReplace& where,
    const std::function<std::string(std::string_view previous, int dir_fd)>& make) {
  std::string prefix = where.dir;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  base::UniqueFd dir(open(where.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!dir) return base::ErrnoError("metrics: opening the directory " + where.dir);

  const std::string lock_shown = prefix + where.lock_name;
  base::Result<base::UniqueFd> lock = OpenLockFile(dir.get(), where.lock_name, lock_shown);
  if (!lock.ok()) return lock.status;
  if (base::Status s = Lock(lock.value.get(), dir.get(), where.name, where.lock_wait,
                            where.give_up, lock_shown);
      !s.ok()) {
    return s;
  }

  const std::string shown = prefix + where.name;
  base::Result<std::string> previous = ReadPrevious(dir.get(), where.name, shown);
  if (!previous.ok()) return previous.status;
  const std::string text = make(previous.value, dir.get());
  base::Status s = base::ReplaceFile(dir.get(), where.name, text, {.mode = where.mode});
  if (!s.ok()) return Error(s.message() + " (in " + where.dir + ")");
  return base::Status();  // the lock goes with its descriptor
}

}  // namespace metrics
