#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"

namespace base {
namespace {

// A new file "." + `name` + ".XXXXXX" in `dir_fd`, made with O_EXCL so that
// nothing already there is opened, with `mode` less the umask; its name in
// `*tmp`.
Result<int> MakeTemporary(int dir_fd, const std::string& name, const std::string& shown_dir,
                          mode_t mode, std::string* tmp) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(6, 'x');
    for (char& c : suffix) c = kChars[arc4random_uniform(sizeof kChars - 1)];
    *tmp = "." + name + "." + suffix;
    const int fd = openat(dir_fd, tmp->c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return ErrnoError("creating " + shown_dir + *tmp);
  }
  return Status::Error("creating a temporary file beside " + shown_dir + name +
                       ": every name taken");
}

// renameat that fails with EEXIST when `to` exists; by a link and an
// unlink where the file system cannot rename so.
bool RenameNoReplace(int dir_fd, const std::string& from, const std::string& to) {
  if (renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return false;
  (void)unlinkat(dir_fd, from.c_str(), 0);
  return true;
}

}  // namespace

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write");
    }
    // After a short write, say 4 bytes of 10, the next round offers the remaining 6.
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

Result<std::unique_ptr<AtomicFile>> AtomicFile::Create(int dir_fd, const std::string& name,
                                                       const ReplaceOptions& options) {
  std::unique_ptr<AtomicFile> f(new AtomicFile);
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos && dir_fd != AT_FDCWD) {
    f->dir_fd_ = dir_fd;
    f->name_ = name;
  } else {
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : name.substr(0, slash);
    f->dir_.reset(openat(dir_fd, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!f->dir_) return ErrnoError("opening the directory of " + name);
    f->dir_fd_ = f->dir_.get();
    f->shown_dir_ = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    f->name_ = name.substr(slash + 1);
  }
  // Without the umask the mode is given at the end, so that the file is its
  // owner's alone while it is written. The umask comes off where the kernel
  // applies it, at creation (reading it means setting it, for every thread
  // at once); the file is then no more readable while written than once in
  // place.
  f->mode_ = options.mode;
  f->chmod_ = !options.less_umask;
  f->exclusive_ = options.exclusive;
  Result<int> made = MakeTemporary(f->dir_fd_, f->name_, f->shown_dir_,
                                   options.less_umask ? options.mode : 0600, &f->tmp_);
  if (!made.ok()) return made.status;
  f->fd_.reset(made.value);
  f->shown_tmp_ = f->shown_dir_ + f->tmp_;
  return f;
}

AtomicFile::~AtomicFile() {
  if (done_) return;
  fd_.reset();
  unlinkat(dir_fd_, tmp_.c_str(), 0);
}

Status AtomicFile::Write(std::string_view data) {
  if (!failed_.ok() || done_) return failed_;
  Status err = WriteAll(fd_.get(), data);
  if (!err.ok()) failed_ = Status::Error("writing " + shown_tmp_ + ": " + err.message());
  return failed_;
}

Status AtomicFile::Commit() {
  if (done_) return failed_;
  done_ = true;
  Status err = failed_;
  if (err.ok() && chmod_ && fchmod(fd_.get(), mode_) != 0) err = ErrnoError("chmod " + shown_tmp_);
  if (err.ok() && fsync(fd_.get()) != 0) err = ErrnoError("flushing " + shown_tmp_);
  if (err.ok() && ::close(fd_.release()) != 0) err = ErrnoError("writing " + shown_tmp_);
  if (err.ok() && !(exclusive_ ? RenameNoReplace(dir_fd_, tmp_, name_)
                                : renameat(dir_fd_, tmp_.c_str(), dir_fd_, name_.c_str()) == 0)) {
    err = ErrnoError("renaming " + shown_tmp_ + " to " + shown_dir_ + name_);
  }
  if (!err.ok()) {
    fd_.reset();
    unlinkat(dir_fd_, tmp_.c_str(), 0);
    failed_ = err;
    return err;
  }
  // The rename itself is durable once the directory is; a directory that
  // cannot be flushed still holds the whole new file.
  (void)fsync(dir_fd_);
  return Status();
}

Status ReplaceFile(int dir_fd, const std::string& name, std::string_view data,
                   const ReplaceOptions& options) {
  Result<std::unique_ptr<AtomicFile>> f = AtomicFile::Create(dir_fd, name, options);
  if (!f.ok()) return f.status;
  Status err = f.value->Write(data);
  if (!err.ok()) return err;
  return f.value->Commit();
}

Status ReplaceFile(const std::string& path, std::string_view data,
                   const ReplaceOptions& options) {
  return ReplaceFile(AT_FDCWD, path, data, options);
}

}  // namespace base
