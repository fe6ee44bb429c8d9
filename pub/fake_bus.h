// For tests: bus servers on loopback that misbehave in one way each, as a
// broken or hostile NATS server would.
#ifndef PUB_FAKE_BUS_H_
#define PUB_FAKE_BUS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace pub {

enum class BusShape {
  kAcceptsSilent,   // accepts and never speaks
  kClosesAfterInfo, // sends INFO, then closes
  kInfoNoPong,      // sends INFO, reads everything, never answers
  kPongThenDeaf,    // completes the greeting, then never reads again
  kByteASecond,     // sends INFO and PONG one byte a second, reads nothing
};

inline const char* ShapeName(BusShape s) {
  switch (s) {
    case BusShape::kAcceptsSilent: return "AcceptsSilent";
    case BusShape::kClosesAfterInfo: return "ClosesAfterInfo";
    case BusShape::kInfoNoPong: return "InfoNoPong";
    case BusShape::kPongThenDeaf: return "PongThenDeaf";
    case BusShape::kByteASecond: return "ByteASecond";
  }
  return "?";
}

inline constexpr BusShape kAllBusShapes[] = {
    BusShape::kAcceptsSilent, BusShape::kClosesAfterInfo, BusShape::kInfoNoPong,
    BusShape::kPongThenDeaf, BusShape::kByteASecond};

// Listens on a free loopback port and treats every connection as `shape`
// says, each on a thread of its own, until destroyed.
class FakeBus {
 public:
  explicit FakeBus(BusShape shape) : shape_(shape) {
    stop_ = eventfd(0, EFD_CLOEXEC);
    listen_ = testutil::ListenOnLoopback(&port_);
    if (stop_ < 0 || listen_ < 0) {
      Release();
      throw std::runtime_error("fake bus: cannot listen");
    }
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FakeBus() {
    const uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    acceptor_.join();
    std::lock_guard<std::mutex> g(mu_);
    for (std::thread& t : conns_) t.join();
    Release();
  }
  FakeBus(const FakeBus&) = delete;
  FakeBus& operator=(const FakeBus&) = delete;

  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  static constexpr char kInfo[] =
      "INFO {\"server_id\":\"fake\",\"version\":\"2.9.0\",\"go\":\"go1\",\"host\":\"127.0.0.1\","
      "\"port\":4222,\"max_payload\":1048576,\"proto\":1}\r\n";

  void Release() {
    if (listen_ >= 0) close(listen_);
    if (stop_ >= 0) close(stop_);
    listen_ = stop_ = -1;
  }

  // Waits for `fd` to be readable (fd < 0: only for the stop) for up to
  // `ms` (-1: no limit). False once the bus is stopping.
  bool Wait(int fd, int ms) {
    pollfd p[2] = {{stop_, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = poll(p, fd < 0 ? 1 : 2, ms);
    return !(n > 0 && (p[0].revents & POLLIN));
  }

  void Accept() {
    for (;;) {
      if (!Wait(listen_, -1)) return;
      const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard<std::mutex> g(mu_);
      conns_.emplace_back([this, c] {
        Serve(c);
        close(c);
      });
    }
  }

  bool Send(int c, std::string_view s) {
    return send(c, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

  // Reads until `until` was seen (empty: until the peer closes); false when
  // the peer closed first or the bus is stopping.
  bool Drain(int c, std::string_view until) {
    std::string seen;
    char buf[4096];
    for (;;) {
      if (!Wait(c, -1)) return false;
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
      if (!until.empty() && seen.find(until) != std::string::npos) return true;
    }
  }

  void Serve(int c) {
    switch (shape_) {
      case BusShape::kAcceptsSilent:
        Wait(-1, -1);
        return;
      case BusShape::kClosesAfterInfo:
        Send(c, kInfo);
        return;
      case BusShape::kInfoNoPong:
        if (Send(c, kInfo)) Drain(c, "");
        return;
      case BusShape::kPongThenDeaf:
        if (Send(c, kInfo) && Drain(c, "PING\r\n") && Send(c, "PONG\r\n")) Wait(-1, -1);
        return;
      case BusShape::kByteASecond:
        for (char ch : std::string(kInfo) + "PONG\r\n") {
          if (!Send(c, std::string_view(&ch, 1)) || !Wait(-1, 1000)) return;
        }
        Wait(-1, -1);
        return;
    }
  }

  const BusShape shape_;
  int stop_ = -1;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

}  // namespace pub

#endif  // PUB_FAKE_BUS_H_
