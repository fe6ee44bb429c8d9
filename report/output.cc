/*
 * Writes a report to standard output or to a temporary file that replaces the target at the end.
 * Open sets up the descriptor, Take writes pieces and Commit publishes them. An empty tmp_ marks
 * standard output, and failed_ carries the first write failure from Take to Commit.
 */
#include "report/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/file.h"

namespace report {

base::Result<std::unique_ptr<FileSink>> FileSink::Open(const std::string& path) {
  if (path.empty()) return std::unique_ptr<FileSink>(new FileSink(STDOUT_FILENO, "", ""));
  // mkostemp puts the real name in place of the X's. Being in the target's directory lets rename
  // replace it in one step.
  std::string tmp = path + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("cannot create " + tmp);
  return std::unique_ptr<FileSink>(new FileSink(fd, path, tmp));
}

FileSink::~FileSink() {
  if (tmp_.empty() || done_) return;
  close(fd_);
  unlink(tmp_.c_str());
}

// After a failure later pieces are dropped but still cleared, so the writer's text does not pile
// up.
void FileSink::Take(std::string* text) {
  if (failed_.ok()) {
    base::Status s = base::WriteAll(fd_, *text);
    if (!s.ok()) {
      failed_ = base::Status::Error(
          tmp_.empty() ? "writing to standard output: " + s.message()
                       : "cannot write " + tmp_ + ": " + s.message());
    }
  }
  text->clear();
}

base::Status FileSink::Commit() {
  if (done_) return failed_;
  done_ = true;
  if (tmp_.empty()) return failed_;
  base::Status s = failed_;
  // The umask can be read only by setting it, so it is put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  // mkstemp's 0600 would keep the page from a web server of another user.
  if (s.ok() && (fchmod(fd_, 0666 & ~mask) != 0 || fsync(fd_) != 0)) {
    s = base::ErrnoError("cannot write " + tmp_);
  }
  // Closes even after a failure, keeping the earlier error.
  if (close(fd_) != 0 && s.ok()) s = base::ErrnoError("cannot write " + tmp_);
  if (s.ok() && rename(tmp_.c_str(), path_.c_str()) != 0) {
    s = base::ErrnoError("cannot rename " + tmp_ + " to " + path_);
  }
  if (!s.ok()) unlink(tmp_.c_str());
  return s;
}

}  // namespace report
