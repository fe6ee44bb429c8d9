// Announcements on NATS through the C client, with its default options.
#include "pub/pub.h"

#include <nats/nats.h>

#include <cstdlib>
#include <string>

namespace pub {
namespace {

// How long Close waits for the server to take what was published.
constexpr int64_t kFlushTimeoutMs = 2000;

class NatsConnection : public Connection {
 public:
  // `nc` is null when connecting failed.
  explicit NatsConnection(natsConnection* nc) : nc_(nc) {}
  ~NatsConnection() override { Close(); }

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
    natsConnection_FlushTimeout(nc_, kFlushTimeoutMs);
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
  natsConnection* nc = nullptr;
  // A failed connect leaves nc null; the connection then does nothing.
  if (natsConnection_ConnectTo(&nc, uri) != NATS_OK) nc = nullptr;
  return std::unique_ptr<Connection>(std::make_unique<NatsConnection>(nc));
}

}  // namespace pub
