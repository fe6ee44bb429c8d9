/*
 * Carries TCP connections from listeners inside a private network to the same endpoints outside
 * it. Start opens the listeners and hands them to one thread, where Run waits on epoll for new
 * connections, traffic and the stop eventfd. An accepted connection is paired with an outgoing one
 * in a Link; Pump moves its bytes, and Interest tells epoll what to wait for next. Links live
 * inside Run and need no lock. Stop wakes the thread and joins it before the listeners go.
 */
#include "browser/relay.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "browser/netns.h"

namespace browser {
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
    // A refused connect shows up here, for example as ECONNREFUSED; the caller's update then
    // closes both sides.
    if (err != 0) {
      l.broken = true;
      return;
    }
    l.connecting = false;
  }
  for (int from = 0; from < 2; ++from) {
    const int to = 1 - from;
    char buf[65536];
    // The limit is tested before a read, not after, so a queue can pass it by one buffer: at
    // 262143 bytes a full read still adds 65536, giving 327679. Input left in the socket is not
    // lost, because epoll is level-triggered and reports it again.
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
    // The end of input is passed on only once the queue is empty, or the last bytes would be cut
    // off. The opposite direction stays open, so a peer that has finished sending still gets its
    // answer.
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
  // Bytes read from side i queue for the other side, so a full queue there stops the reading here
  // and the sender is slowed by TCP itself. Leaving EPOLLIN set would make epoll_wait return at
  // once, again and again.
  if (!l.eof[i] && l.pending[1 - i].size() < kBuffer) events |= EPOLLIN;
  if (!l.pending[i].empty()) events |= EPOLLOUT;
  return events;
}

}  // namespace

base::Result<std::unique_ptr<LocalRelay>> LocalRelay::Start(PrivateNetwork& net,
                                                            std::vector<Endpoint> endpoints) {
  std::unique_ptr<LocalRelay> relay(new LocalRelay);
  for (const Endpoint& e : endpoints) {
    base::Result<int> fd = net.Socket(e.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (!fd.ok()) return fd.status;
    base::UniqueFd listener(fd.value);
    const int one = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (e.family() == AF_INET6) setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&e.addr), e.len) != 0 ||
        listen(listener.get(), 64) != 0) {
      return base::ErrnoError("private network: relaying " + e.ToString());
    }
    relay->listeners_.push_back(std::move(listener));
  }
  // Run pairs listeners_[i] with endpoints_[i]. That holds because an endpoint either adds one
  // listener or makes Start fail. The move must come after the loop, which still refers to the
  // elements, and before the thread starts.
  relay->endpoints_ = std::move(endpoints);
  if (relay->listeners_.empty()) return relay;
  relay->stop_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!relay->stop_) return base::ErrnoError("private network: eventfd");
  relay->thread_ = std::thread([r = relay.get()] { r->Run(); });
  return relay;
}

LocalRelay::~LocalRelay() { Stop(); }

// The eventfd is never read, so it stays readable until Run sees it. The join comes before the
// clear because Run uses the listeners' descriptors; a second call finds no joinable thread.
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
  for (size_t i = 0; i < listeners_.size(); ++i) {
    add(listeners_[i].get(), EPOLLIN);
    listener_of[listeners_[i].get()] = i;
  }
  std::map<int, std::shared_ptr<Link>> links;  // either side's fd -> its link
  auto update = [&](const std::shared_ptr<Link>& l) {
    if (l->done()) {
      // The descriptor is the key in both epoll and `links`, so it is closed last, after both have
      // forgotten it.
      for (base::UniqueFd& s : l->side) {
        epoll_ctl(ep.get(), EPOLL_CTL_DEL, s.get(), nullptr);
        links.erase(s.get());
        s.reset();
      }
      return;
    }
    // Both sides are set anew, since emptying one side's queue can let the other side be read
    // again.
    for (int i = 0; i < 2; ++i) {
      epoll_event ev = {};
      ev.events = Interest(*l, i);
      ev.data.fd = l->side[i].get();
      epoll_ctl(ep.get(), EPOLL_CTL_MOD, l->side[i].get(), &ev);
    }
  };
  for (;;) {
    epoll_event events[32];
    const int n = epoll_wait(ep.get(), events, 32, -1);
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
        // A plain socket(), not one from PrivateNetwork: this end belongs to the network the relay
        // thread itself runs in.
        l->side[1].reset(socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!l->side[1] ||
            (connect(l->side[1].get(), reinterpret_cast<const sockaddr*>(&target.addr),
                     target.len) != 0 &&
             errno != EINPROGRESS)) {
          continue;  // the browser sees its connection closed
        }
        const int one = 1;
        for (base::UniqueFd& s : l->side) setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Both sides must be registered before update, which uses EPOLL_CTL_MOD, and that fails
        // for an unknown descriptor.
        add(l->side[0].get(), 0);
        add(l->side[1].get(), EPOLLOUT);
        links[l->side[0].get()] = l;
        links[l->side[1].get()] = l;
        update(l);
        continue;
      }
      auto it = links.find(fd);
      // Both sides of a link can be in one batch of events; handling the first may already have
      // closed the link.
      if (it == links.end()) continue;
      // A copy, because update may erase both map entries and still needs the link afterwards.
      std::shared_ptr<Link> l = it->second;
      Pump(*l);
      update(l);
    }
  }
}

}  // namespace browser
