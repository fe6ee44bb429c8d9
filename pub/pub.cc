// Announcements on NATS through the C client. Every step is bounded: the
// client's connect time-out and write deadline, no reconnection, a flush
// time-out on close, and a watchdog for the connect itself (see
// BoundedConnect).
#include "pub/pub.h"

#include <dirent.h>
#include <nats/nats.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pub {
namespace {

// The client gives up on a server that has not completed its greeting by
// then.
constexpr int64_t kConnectTimeoutMs = 2000;
// A write to a server that stopped reading fails after this.
constexpr int64_t kWriteDeadlineMs = 2000;
// How long Close waits for the server to take what was published.
constexpr int64_t kFlushTimeoutMs = 2000;
// When the watchdog steps in: the connect time-out, plus a margin for the
// client to notice it on its own.
constexpr auto kConnectWatchdog = std::chrono::milliseconds(kConnectTimeoutMs + 1000);

// The inodes of this process's stream sockets that have a peer, by
// descriptor.
std::set<std::pair<int, ino_t>> ConnectedSockets() {
  std::set<std::pair<int, ino_t>> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat st;
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int type = 0;
    socklen_t len = sizeof type;
    sockaddr_storage peer;
    socklen_t peer_len = sizeof peer;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
        type != SOCK_STREAM ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)) {
      continue;
    }
    out.insert({static_cast<int>(fd), st.st_ino});
  }
  closedir(dir);
  return out;
}

// natsConnection_Connect, ended after kConnectWatchdog whatever the server
// does. The client (3.4) spins for ever, at full speed, reading the answer
// to its first PING from a server that never sends it, its own time-out
// notwithstanding. The watchdog then shuts down the TCP sockets that
// appeared during the call, which makes the client see the connection
// closed and fail. The crawler's own work is single-threaded, so no other
// socket of its own is made meanwhile.
natsStatus BoundedConnect(natsConnection** nc, natsOptions* opts) {
  std::set<ino_t> before;
  for (const auto& [fd, ino] : ConnectedSockets()) before.insert(ino);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (cv.wait_for(lock, kConnectWatchdog, [&] { return done; })) return;
    for (const auto& [fd, ino] : ConnectedSockets()) {
      if (before.count(ino) == 0) shutdown(fd, SHUT_RDWR);
    }
  });
  const natsStatus s = natsConnection_Connect(nc, opts);
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return s;
}

// The servers of a comma-separated list, blanks around each dropped, as
// the client's own connect-to-a-list reads it. An empty entry stays, and
// makes the client refuse the list.
std::vector<std::string> SplitServers(std::string_view uri) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t comma = uri.find(',', start);
    std::string_view part = uri.substr(start, comma - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    out.emplace_back(part);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// The connection to `uri`, or null when the client refused the address or
// could not connect.
natsConnection* Connect(const char* uri) {
  const std::vector<std::string> servers = SplitServers(uri);
  std::vector<const char*> list;
  for (const std::string& s : servers) list.push_back(s.c_str());
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return nullptr;
  natsConnection* nc = nullptr;
  if (natsOptions_SetServers(opts, list.data(), static_cast<int>(list.size())) == NATS_OK &&
      natsOptions_SetTimeout(opts, kConnectTimeoutMs) == NATS_OK &&
      natsOptions_SetWriteDeadline(opts, kWriteDeadlineMs) == NATS_OK &&
      natsOptions_SetAllowReconnect(opts, false) == NATS_OK &&
      BoundedConnect(&nc, opts) != NATS_OK) {
    nc = nullptr;
  }
  natsOptions_Destroy(opts);
  return nc;
}

class NatsConnection : public Connection {
 public:
  // `nc` is null when connecting failed.
  explicit NatsConnection(natsConnection* nc) : nc_(nc) {}
  ~NatsConnection() override { Close(); }

  bool connected() const override { return nc_ != nullptr; }

  base::Status Publish(std::string_view subject, std::string_view payload) override {
    if (nc_ == nullptr) return base::Status::Error(natsStatus_GetText(NATS_INVALID_ARG));
    const std::string subj(subject);
    const natsStatus s = natsConnection_Publish(nc_, subj.c_str(), payload.data(),
                                                static_cast<int>(payload.size()));
    if (s != NATS_OK) return base::Status::Error(natsStatus_GetText(s));
    return base::Status();
  }

  void Close() override {
    if (nc_ == nullptr) return;
    // A server that does not take it in time loses it: nothing to do then.
    (void)natsConnection_FlushTimeout(nc_, kFlushTimeoutMs);
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
    nc_ = nullptr;
  }

 private:
  natsConnection* nc_;
};

}  // namespace

base::Result<std::unique_ptr<Connection>> Publisher() {
  const char* uri = std::getenv("NATSURI");
  if (uri == nullptr || *uri == '\0') {
    return base::Status::Error("empty connection stream", base::Status::Kind::kAbort);
  }
  return std::unique_ptr<Connection>(std::make_unique<NatsConnection>(Connect(uri)));
}

}  // namespace pub
