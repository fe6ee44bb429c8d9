// Announcements on NATS through the C client. Every step is bounded: the
// client's connect time-out and write deadline, no reconnection, a time-out
// on each confirmation, and a watchdog for the connect itself (see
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

#include "base/json.h"
#include "base/sha256.h"
#include "pub/servers.h"

namespace pub {
namespace {

// The client gives up on a server that has not completed its greeting by
// then.
constexpr int64_t kConnectTimeoutMs = 2000;
// A write to a server that stopped reading fails after this.
constexpr int64_t kWriteDeadlineMs = 2000;
// How long a send waits for the server's confirmation (the flush's answer,
// or the stream's acknowledgement).
constexpr int64_t kConfirmTimeoutMs = 2000;
// A failure that took this long came from a server that took the
// connection and then kept the client waiting.
constexpr auto kWaited = std::chrono::milliseconds(500);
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
// `*fired` tells whether the watchdog had to step in.
natsStatus BoundedConnect(natsConnection** nc, natsOptions* opts, bool* fired) {
  std::set<ino_t> before;
  for (const auto& [fd, ino] : ConnectedSockets()) before.insert(ino);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  *fired = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (cv.wait_for(lock, kConnectWatchdog, [&] { return done; })) return;
    *fired = true;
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

using Clock = std::chrono::steady_clock;

// The client's own text for a failure, with the server's reason when it
// gave one (a JetStream error, say), without the client's source location
// ("(conn.c:2088): ").
std::string ErrorText(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string_view text = last != nullptr && *last != '\0' ? last : natsStatus_GetText(s);
  if (text.starts_with('(')) {
    if (const size_t end = text.find("): "); end != std::string_view::npos) {
      text.remove_prefix(end + 3);
    }
  }
  return std::string(text);
}

struct Attempt {
  natsConnection* nc = nullptr;  // null when it failed
  jsCtx* js = nullptr;           // with JetStream
  std::string error;
  bool waited = false;
};

// One connection to one server, with the client's connect-to-a-list off:
// the bus chooses the servers itself.
Attempt ConnectTo(const std::string& url, const Options& options) {
  Attempt a;
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) {
    a.error = "out of memory";
    return a;
  }
  const char* servers[] = {url.c_str()};
  const auto start = Clock::now();
  bool fired = false;
  natsStatus s = natsOptions_SetServers(opts, servers, 1);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, kConnectTimeoutMs);
  if (s == NATS_OK) s = natsOptions_SetWriteDeadline(opts, kWriteDeadlineMs);
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, false);
  if (s == NATS_OK) s = natsOptions_SetIgnoreDiscoveredServers(opts, true);
  if (s == NATS_OK) s = BoundedConnect(&a.nc, opts, &fired);
  if (s == NATS_OK && options.jetstream) {
    jsOptions jo;
    s = jsOptions_Init(&jo);
    jo.Wait = kConfirmTimeoutMs;
    if (s == NATS_OK) s = natsConnection_JetStream(&a.js, a.nc, &jo);
  }
  if (s != NATS_OK) {
    a.error = ErrorText(s);
    a.waited = fired || Clock::now() - start >= kWaited;
    if (a.nc != nullptr) {
      natsConnection_Close(a.nc);
      natsConnection_Destroy(a.nc);
      a.nc = nullptr;
    }
  }
  natsOptions_Destroy(opts);
  return a;
}

class NatsConnection : public Connection {
 public:
  NatsConnection(Bus* bus, Server server, Attempt made)
      : bus_(bus), server_(std::move(server)), nc_(made.nc), js_(made.js) {}
  ~NatsConnection() override { Close(); }

  bool connected() const override { return true; }
  base::Status failure() const override { return broken_; }

  base::Status Send(std::string_view subject, std::string_view payload) override {
    if (!broken_.ok()) return broken_;
    if (nc_ == nullptr) return base::Status::Error(server_.shown + ": closed");
    const std::string subj(subject);
    const auto start = Clock::now();
    natsStatus s;
    if (js_ != nullptr) {
      const std::string id = MessageId(payload);
      jsPubOptions po;
      s = jsPubOptions_Init(&po);
      po.MsgId = id.c_str();
      po.MaxWait = kConfirmTimeoutMs;
      jsPubAck* ack = nullptr;
      if (s == NATS_OK) {
        s = js_Publish(&ack, js_, subj.c_str(), payload.data(), static_cast<int>(payload.size()),
                       &po, nullptr);
      }
      jsPubAck_Destroy(ack);
    } else {
      s = natsConnection_Publish(nc_, subj.c_str(), payload.data(),
                                 static_cast<int>(payload.size()));
      if (s == NATS_OK) s = natsConnection_FlushTimeout(nc_, kConfirmTimeoutMs);
      // The server says so ("-ERR") before it answers the flush, and keeps
      // the connection: the flush alone would take the message for sent.
      const char* text = nullptr;
      if (s == NATS_OK && natsConnection_GetLastError(nc_, &text) == NATS_NOT_PERMITTED) {
        return base::Status::Error(server_.shown + ": " + (text != nullptr ? text : "not permitted"));
      }
    }
    if (s == NATS_OK) return base::Status();
    // The client refused this payload before it went out (larger than the
    // server's max_payload), or the server refused its subject: sent again
    // it fares the same, and the connection is as good as before.
    if (s == NATS_MAX_PAYLOAD || s == NATS_NOT_PERMITTED) {
      return base::Status::Error(server_.shown + ": " + ErrorText(s));
    }
    broken_ = base::Status::Error(server_.shown + ": " + ErrorText(s));
    bus_->Failed(server_.url, s == NATS_TIMEOUT || Clock::now() - start >= kWaited);
    return broken_;
  }

  void Close() override {
    if (js_ != nullptr) jsCtx_Destroy(js_);
    js_ = nullptr;
    if (nc_ == nullptr) return;
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
    nc_ = nullptr;
  }

 private:
  Bus* bus_;
  const Server server_;
  natsConnection* nc_;
  jsCtx* js_;
  base::Status broken_;
};

// A connection that could not be made.
class Offline : public Connection {
 public:
  explicit Offline(base::Status why) : why_(std::move(why)) {}
  bool connected() const override { return false; }
  base::Status failure() const override { return why_; }
  base::Status Send(std::string_view, std::string_view) override { return why_; }
  void Close() override {}

 private:
  base::Status why_;
};

}  // namespace

base::Result<Options> ReadOptions(std::string_view jetstream) {
  if (jetstream.empty() || jetstream == "0") return Options{};
  if (jetstream == "1") return Options{.jetstream = true};
  return base::Status::Error("NATS_JETSTREAM " + base::Quote(jetstream) + ": not 1 or 0",
                             base::Status::Kind::kAbort);
}

std::string MessageId(std::string_view payload) { return base::Sha256Hex(payload); }

Bus::Bus(Options options, base::Logger log) : options_(options), log_(std::move(log)) {}

void Bus::Failed(const std::string& server, bool waited) {
  Standing& s = failed_.try_emplace(server, Standing::kFailed).first->second;
  if (waited) s = Standing::kWaited;
}

base::Result<std::unique_ptr<Connection>> Bus::Connect() {
  const char* uri = std::getenv("NATSURI");
  if (uri == nullptr || *uri == '\0') {
    return base::Status::Error("empty connection stream", base::Status::Kind::kAbort);
  }
  base::Result<std::vector<Server>> servers = ParseServers(uri);
  if (!servers.ok()) {
    if (reported_ != uri) {
      reported_ = uri;
      log_.Error("NATSURI cannot be used", {{"error", servers.status}});
    }
    return std::unique_ptr<Connection>(std::make_unique<Offline>(servers.status));
  }
  // Those that never failed, then those that failed without a wait, each
  // in the order of the list.
  std::vector<const Server*> order, skipped;
  for (const Server& s : servers.value) {
    if (!failed_.count(s.url)) order.push_back(&s);
  }
  for (const Server& s : servers.value) {
    auto it = failed_.find(s.url);
    if (it == failed_.end()) continue;
    (it->second == Standing::kWaited ? skipped : order).push_back(&s);
  }
  std::string why;
  auto add = [&why](const std::string& s) { why += (why.empty() ? "" : "; ") + s; };
  for (const Server* s : order) {
    Attempt a = ConnectTo(s->url, options_);
    if (a.nc != nullptr) {
      return std::unique_ptr<Connection>(std::make_unique<NatsConnection>(this, *s, a));
    }
    Failed(s->url, a.waited);
    add(s->shown + ": " + a.error);
  }
  for (const Server* s : skipped) {
    add(s->shown + ": not tried again after it kept this run waiting");
  }
  return std::unique_ptr<Connection>(std::make_unique<Offline>(base::Status::Error(why)));
}

}  // namespace pub
