// Frames over a pair of pipes, as Playwright's driver speaks them: each
// message is a 4-byte little-endian length and that many bytes of UTF-8
// JSON, both ways.
#ifndef BROWSER_TRANSPORT_H_
#define BROWSER_TRANSPORT_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/status.h"

namespace browser {

class Transport {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes to `to` (the peer's input) and reads from `from` (its output).
  // `why_ended`, called once the peer's output has ended, says why (its
  // exit, say); it is what every later call fails with.
  Transport(base::UniqueFd to, base::UniqueFd from, std::function<std::string()> why_ended);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Writes one frame. Fails with kind kClosed once the peer is gone.
  base::Status Send(std::string_view message);

  // The next frame, waiting until `deadline`. Fails with kTimeout when the
  // deadline passes (nothing is lost: a later call returns the frame), with
  // kClosed when the peer closed its output.
  base::Result<std::string> Receive(Clock::time_point deadline);

  // Closes the peer's input: it sees end-of-file. Later sends fail.
  void CloseInput();

  // Reads and drops what the peer still writes, for up to `max_ms`, so
  // that it never blocks writing to us while it ends.
  void Drain(int max_ms);

  // Closes both pipes; every later call fails with kind kClosed. For when
  // no other thread uses the transport any more.
  void Close();

  // One thread may send while another receives; each of the two is for one
  // thread at a time.
 private:
  base::UniqueFd to_, from_;
  std::function<std::string()> why_ended_;
  std::string buffer_;
  base::Status send_closed_;     // set once the peer's input broke
  base::Status receive_closed_;  // set once the peer's output ended
};

}  // namespace browser

#endif  // BROWSER_TRANSPORT_H_
