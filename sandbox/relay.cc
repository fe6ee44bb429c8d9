#include "sandbox/relay.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <memory>
#include <string>

#include "proc/table.h"
#include "sandbox/netns.h"

namespace sandbox {
namespace {

// How much of one direction is held while the other end is slow.
constexpr size_t kBuffer = 256 * 1024;

// One joined connection: `side[0]` the browser's, `side[1]` this machine's.
struct Link {
  base::UniqueFd side[2];
  std::string pending[2];  // bytes waiting to be written to side[i]
  bool eof[2] = {false, false};  // side[i] has sent all it will
  bool shut[2] = {false, false};  // side[i] was told so (SHUT_WR)
  bool connecting = true;         // side[1]'s connect still under way
  bool broken = false;

  bool done() const { return broken || (shut[0] && shut[1]); }
};

// Moves what can be moved on `link` now.
void Pump(Link& l) {
  if (l.connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(l.side[1].get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == EINPROGRESS || err == EALREADY) return;
    if (err != 0) {
      l.broken = true;
      return;
    }
    l.connecting = false;
  }
  for (int from = 0; from < 2; ++from) {
    const int to = 1 - from;
    char buf[65536];
    while (!l.eof[from] && l.pending[to].size() < kBuffer) {
      const ssize_t n = read(l.side[from].get(), buf, sizeof buf);
      if (n > 0) {
        l.pending[to].append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        l.eof[from] = true;
      } else {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) l.broken = true;
        break;
      }
    }
    while (!l.pending[to].empty()) {
      const ssize_t n = write(l.side[to].get(), l.pending[to].data(), l.pending[to].size());
      if (n > 0) {
        l.pending[to].erase(0, static_cast<size_t>(n));
      } else {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) l.broken = true;
        break;
      }
    }
    if (l.eof[from] && l.pending[to].empty() && !l.shut[to]) {
      shutdown(l.side[to].get(), SHUT_WR);
      l.shut[to] = true;
    }
  }
}

// What `link` waits for on side `i`.
uint32_t Interest(const Link& l, int i) {
  if (i == 1 && l.connecting) return EPOLLOUT;
  uint32_t events = 0;
  if (!l.eof[i] && l.pending[1 - i].size() < kBuffer) events |= EPOLLIN;
  if (!l.pending[i].empty()) events |= EPOLLOUT;
  return events;
}


// Whether a socket of this machine listens on `e` (or on its port of any
// address), as /proc/net/tcp and tcp6 tell.
bool HostListens(const Endpoint& e) {
  const bool v4 = e.family() == AF_INET;
  const uint16_t port = v4 ? ntohs(reinterpret_cast<const sockaddr_in&>(e.addr).sin_port)
                           : ntohs(reinterpret_cast<const sockaddr_in6&>(e.addr).sin6_port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const bool table_v6 = table[13] == '6';
    std::istringstream lines(proc::ReadProcFile(table));
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      in >> slot >> local >> remote >> state;
      const size_t colon = local.find(':');
      if (state != "0A" || colon == std::string::npos) continue;  // not listening
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      const std::string hex = local.substr(0, colon);
      // Each 32-bit word as it lies in memory, printed as a number.
      uint32_t words[4] = {};
      for (size_t w = 0; w < hex.size() / 8 && w < 4; ++w) {
        words[w] = static_cast<uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
      }
      const bool any = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
      if (any && (table_v6 || v4)) return true;  // a wildcard (dual-stack on tcp6)
      if (v4 && !table_v6 && words[0] == reinterpret_cast<const sockaddr_in&>(e.addr).sin_addr.s_addr) {
        return true;
      }
      if (!v4 && table_v6 &&
          std::memcmp(words, &reinterpret_cast<const sockaddr_in6&>(e.addr).sin6_addr, 16) == 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<LocalRelay>> LocalRelay::Start(PrivateNetwork& net,
                                                            std::vector<Endpoint> endpoints) {
  std::unique_ptr<LocalRelay> relay(new LocalRelay(net));
  relay->endpoints_ = std::move(endpoints);
  relay->listeners_.resize(relay->endpoints_.size());
  if (relay->endpoints_.empty()) return relay;
  for (size_t i = 0; i < relay->endpoints_.size(); ++i) relay->Refresh(i);
  relay->stop_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!relay->stop_) return base::ErrnoError("private network: eventfd");
  relay->thread_ = std::thread([r = relay.get()] { r->Run(); });
  return relay;
}

bool LocalRelay::Refresh(size_t i) {
  const Endpoint& e = endpoints_[i];
  const bool served = HostListens(e);
  if (!served) {
    const bool had = listeners_[i].valid();
    listeners_[i].reset();
    return had;
  }
  if (listeners_[i]) return false;
  base::Result<int> fd = net_.Socket(e.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (!fd.ok()) return false;
  base::UniqueFd listener(fd.value);
  const int one = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (e.family() == AF_INET6) {
    setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  // One that cannot be opened now is tried again at the next look.
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&e.addr), e.len) != 0 ||
      listen(listener.get(), 64) != 0) {
    return false;
  }
  listeners_[i] = std::move(listener);
  return true;
}

LocalRelay::~LocalRelay() { Stop(); }

void LocalRelay::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  listeners_.clear();
}

void LocalRelay::Run() {
  const base::UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
  if (!ep) return;
  // Event data: the listener's or the link side's descriptor.
  auto add = [&ep](int fd, uint32_t events) {
    epoll_event ev = {};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev);
  };
  add(stop_.get(), EPOLLIN);
  std::map<int, size_t> listener_of;  // listener fd -> endpoint index
  auto watch_listeners = [&] {
    listener_of.clear();
    for (size_t i = 0; i < listeners_.size(); ++i) {
      if (!listeners_[i]) continue;
      add(listeners_[i].get(), EPOLLIN);  // a listener already there stays as it is
      listener_of[listeners_[i].get()] = i;
    }
  };
  watch_listeners();
  // How often this machine's listening sockets are looked at.
  constexpr auto kLook = std::chrono::seconds(1);
  auto next_look = std::chrono::steady_clock::now() + kLook;
  std::map<int, std::shared_ptr<Link>> links;  // either side's fd -> its link
  auto update = [&](const std::shared_ptr<Link>& l) {
    if (l->done()) {
      for (base::UniqueFd& s : l->side) {
        epoll_ctl(ep.get(), EPOLL_CTL_DEL, s.get(), nullptr);
        links.erase(s.get());
        s.reset();
      }
      return;
    }
    for (int i = 0; i < 2; ++i) {
      epoll_event ev = {};
      ev.events = Interest(*l, i);
      ev.data.fd = l->side[i].get();
      epoll_ctl(ep.get(), EPOLL_CTL_MOD, l->side[i].get(), &ev);
    }
  };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_look) {
      bool changed = false;
      for (size_t i = 0; i < endpoints_.size(); ++i) {
        // Closing a listener drops it from epoll as well.
        changed = Refresh(i) || changed;
      }
      if (changed) watch_listeners();
      next_look = now + kLook;
    }
    epoll_event events[32];
    const int wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next_look - now).count()) + 1;
    const int n = epoll_wait(ep.get(), events, 32, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (int k = 0; k < n; ++k) {
      const int fd = events[k].data.fd;
      if (fd == stop_.get()) return;  // every link closes with `links`
      if (auto it = listener_of.find(fd); it != listener_of.end()) {
        const int inside = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (inside < 0) continue;
        const Endpoint& target = endpoints_[it->second];
        auto l = std::make_shared<Link>();
        l->side[0].reset(inside);
        l->side[1].reset(socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!l->side[1] ||
            (connect(l->side[1].get(), reinterpret_cast<const sockaddr*>(&target.addr),
                     target.len) != 0 &&
             errno != EINPROGRESS)) {
          continue;  // the browser sees its connection closed
        }
        const int one = 1;
        for (base::UniqueFd& s : l->side) setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        add(l->side[0].get(), 0);
        add(l->side[1].get(), EPOLLOUT);
        links[l->side[0].get()] = l;
        links[l->side[1].get()] = l;
        update(l);
        continue;
      }
      auto it = links.find(fd);
      if (it == links.end()) continue;
      std::shared_ptr<Link> l = it->second;
      Pump(*l);
      update(l);
    }
  }
}

}  // namespace sandbox
