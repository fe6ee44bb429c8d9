/*
 * Collects a child's output in two ways: a pipe is polled against a deadline until a line break
 * arrives, and a file is read by offset from its start.
 */
#include "proc/output.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace proc {

base::Result<std::string> ReadReadyLine(int fd, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // One fixed deadline covers the whole line, so interrupted calls and partial reads do not extend
  // the wait.
  const auto deadline = Clock::now() + timeout;
  std::string got;
  while (got.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Status::Error("timed out", base::Status::Kind::kTimeout);
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::ErrnoError("poll");
    if (r == 0) continue;
    char buf[32];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Status::Error("pipe closed", base::Status::Kind::kClosed);
    got.append(buf, static_cast<size_t>(n));
  }
  // Bytes read past the line break are dropped: "ready\nmore" in one read gives "ready", and
  // "more" is gone from the pipe.
  return got.substr(0, got.find('\n'));
}

std::string ReadWritten(int fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  // pread leaves the file offset alone, so a writer sharing it is not disturbed. A read error ends
  // the loop like the end of the file.
  while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(all.size()))) > 0) {
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

}  // namespace proc
