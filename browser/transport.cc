/*
 * Turns messages into length-prefixed frames on one descriptor and cuts them back out of the byte
 * stream on another. Send writes a whole frame before it returns, while Receive collects bytes in
 * buffer_ until a frame is complete, however the reads split it. Each direction keeps its own
 * closing status, so a failed send does not stop answers from being received.
 */
#include "browser/transport.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace browser {
namespace {

using Clock = Transport::Clock;

// Frames larger than this mean the stream is out of step.
constexpr uint32_t kMaxFrame = 256u << 20;

int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Never negative, because poll takes a negative timeout as waiting forever.
  if (left.count() <= 0) return 0;
  return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

base::Status Stopped() {
  return base::Status::Error("playwright driver stopped", base::Status::Kind::kClosed);
}

}  // namespace

Transport::Transport(base::UniqueFd to, base::UniqueFd from,
                     std::function<std::string()> why_ended)
    : to_(std::move(to)), from_(std::move(from)), why_ended_(std::move(why_ended)) {}

base::Status Transport::Send(std::string_view message) {
  if (!send_closed_.ok()) return send_closed_;
  if (!to_) return Stopped();
  std::string frame(4 + message.size(), '\0');
  const uint32_t len = static_cast<uint32_t>(message.size());
  // Lowest byte first: a 300-byte message (0x12c) gets the prefix 2c 01 00 00.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((len >> (8 * i)) & 0xff);
  std::memcpy(frame.data() + 4, message.data(), message.size());

  // A write to a dead peer must fail with EPIPE, not kill us with SIGPIPE:
  // block it for this thread and swallow one we caused.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending before the write is not ours and has to stay pending.
  const bool was_pending = sigismember(&pending, SIGPIPE);

  size_t off = 0;
  int err = 0;
  while (off < frame.size()) {
    ssize_t w = write(to_.get(), frame.data() + off, frame.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<size_t>(w);
  }
  // Must come before the old mask is restored, or the pending signal would be delivered at that
  // moment. The zero timeout keeps this from blocking.
  if (err == EPIPE && !was_pending) {
    const timespec zero = {0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

  if (err == EPIPE) {
    send_closed_ = base::Status::Error(why_ended_(), base::Status::Kind::kClosed);
    return send_closed_;
  }
  if (err != 0) return base::ErrnoError("writing to playwright driver", err);
  return base::Status();
}

base::Result<std::string> Transport::Receive(Clock::time_point deadline) {
  for (;;) {
    // Buffered frames come before any closed status, so answers that arrived ahead of the peer's
    // end are still handed out.
    if (buffer_.size() >= 4) {
      uint32_t len = 0;
      for (int i = 0; i < 4; ++i) {
        // Without the unsigned char step, a byte such as 0x80 could sign-extend and set all the
        // higher bits of the length.
        len |= static_cast<uint32_t>(static_cast<unsigned char>(buffer_[i])) << (8 * i);
      }
      if (len > kMaxFrame) {
        receive_closed_ = base::Status::Error("playwright driver sent a malformed frame",
                                      base::Status::Kind::kClosed);
        return receive_closed_;
      }
      // With a length of 5, 9 bytes are needed; if 12 are buffered, the last 3 stay as the start
      // of the next frame.
      if (buffer_.size() >= 4 + static_cast<size_t>(len)) {
        std::string msg = buffer_.substr(4, len);
        buffer_.erase(0, 4 + static_cast<size_t>(len));
        return msg;
      }
    }
    if (!receive_closed_.ok()) return receive_closed_;
    if (!from_) return Stopped();
    pollfd p = {from_.get(), POLLIN, 0};
    // Worked out anew on each pass, so interrupts and partial frames do not extend the wait.
    int n = poll(&p, 1, MillisUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("poll");
    }
    if (n == 0) {
      return base::Status::Error("no answer from playwright driver in time",
                                 base::Status::Kind::kTimeout);
    }
    char chunk[65536];
    ssize_t got = read(from_.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      receive_closed_ = base::Status::Error(base::ErrnoError("reading from playwright driver").message(),
                                    base::Status::Kind::kClosed);
      continue;
    }
    if (got == 0) {
      receive_closed_ = base::Status::Error(why_ended_(), base::Status::Kind::kClosed);
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

void Transport::CloseInput() { to_.reset(); }

// Does at most one read per call, so emptying a stream takes repeated calls. Once end-of-file has
// closed from_, a call just sleeps for 10 ms at most, which keeps such a loop from spinning.
void Transport::Drain(int max_ms) {
  if (!from_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(max_ms, 10)));
    return;
  }
  char scratch[16384];
  pollfd p = {from_.get(), POLLIN, 0};
  if (poll(&p, 1, max_ms) > 0 && read(from_.get(), scratch, sizeof scratch) == 0) from_.reset();
}

void Transport::Close() {
  to_.reset();
  from_.reset();
  // A reason recorded earlier is kept, as it says more than the general one.
  if (send_closed_.ok()) send_closed_ = Stopped();
  if (receive_closed_.ok()) receive_closed_ = Stopped();
}

}  // namespace browser
