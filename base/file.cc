#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"

namespace base {
namespace {

// A new file "." + `name` + ".XXXXXX" in `dir_fd`, made with O_EXCL so that
// nothing already there is opened; its name in `*tmp`.
Result<int> MakeTemporary(int dir_fd, const std::string& name, const std::string& shown_dir,
                          std::string* tmp) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(6, 'x');
    for (char& c : suffix) c = kChars[arc4random_uniform(sizeof kChars - 1)];
    *tmp = "." + name + "." + suffix;
    const int fd = openat(dir_fd, tmp->c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return ErrnoError("creating " + shown_dir + *tmp);
  }
  return Status::Error("creating a temporary file beside " + shown_dir + name +
                       ": every name taken");
}

// ReplaceFile of the entry `name` (no slash) of the open directory `dir_fd`;
// `shown_dir` goes before the names in errors.
Status Replace(int dir_fd, const std::string& name, const std::string& shown_dir,
               std::string_view data, const ReplaceOptions& options) {
  std::string tmp;
  Result<int> made = MakeTemporary(dir_fd, name, shown_dir, &tmp);
  if (!made.ok()) return made.status;
  UniqueFd fd(made.value);
  mode_t mode = options.mode;
  if (options.less_umask) {
    const mode_t mask = umask(0);
    umask(mask);
    mode &= ~mask;
  }
  const std::string shown_tmp = shown_dir + tmp;
  Status err = WriteAll(fd.get(), data);
  if (!err.ok()) err = Status::Error("writing " + shown_tmp + ": " + err.message());
  if (err.ok() && fchmod(fd.get(), mode) != 0) err = ErrnoError("chmod " + shown_tmp);
  if (err.ok() && fsync(fd.get()) != 0) err = ErrnoError("flushing " + shown_tmp);
  if (err.ok() && ::close(fd.release()) != 0) err = ErrnoError("writing " + shown_tmp);
  if (err.ok() && renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    err = ErrnoError("renaming " + shown_tmp + " to " + shown_dir + name);
  }
  if (!err.ok()) {
    unlinkat(dir_fd, tmp.c_str(), 0);
    return err;
  }
  // The rename itself is durable once the directory is; a directory that
  // cannot be flushed still holds the whole new file.
  (void)fsync(dir_fd);
  return Status();
}

}  // namespace

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

FileRead ReadFile(int dir_fd, const std::string& name, size_t most) {
  FileRead r;
  UniqueFd fd(openat(dir_fd, name.c_str(),
                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    r.error = errno;
    return r;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    r.outcome = FileRead::Outcome::kReadFailed;
    r.error = errno;
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.outcome = FileRead::Outcome::kNotRegular;
    return r;
  }
  // Plain reads: a process that goes while its /proc files are read fails
  // the read with ESRCH, and what came before is kept.
  char buf[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.outcome = FileRead::Outcome::kReadFailed;
      r.error = errno;
      return r;
    }
    if (n == 0) break;
    r.data.append(buf, static_cast<size_t>(n));
    if (r.data.size() > most) {
      r.outcome = FileRead::Outcome::kTooLarge;
      return r;
    }
  }
  r.outcome = FileRead::Outcome::kWhole;
  return r;
}

Status ReplaceFile(int dir_fd, const std::string& name, std::string_view data,
                   const ReplaceOptions& options) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos && dir_fd != AT_FDCWD) {
    return Replace(dir_fd, name, "", data, options);
  }
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : name.substr(0, slash);
  UniqueFd dir(openat(dir_fd, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return ErrnoError("opening the directory of " + name);
  const std::string shown_dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  return Replace(dir.get(), name.substr(slash + 1), shown_dir, data, options);
}

Status ReplaceFile(const std::string& path, std::string_view data,
                   const ReplaceOptions& options) {
  return ReplaceFile(AT_FDCWD, path, data, options);
}

}  // namespace base
