// JetStream for tests, through the C client: streams over the change
// subject, what they hold, and durable consumers that catch up.
#ifndef TESTUTIL_JETSTREAM_H_
#define TESTUTIL_JETSTREAM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct __natsConnection natsConnection;
typedef struct __jsCtx jsCtx;

namespace testutil {

// One message as a stream holds it or a consumer receives it.
struct StreamMessage {
  uint64_t sequence = 0;  // in the stream (0 from a consumer)
  std::string payload;
  std::string msg_id;  // the "Nats-Msg-Id" header; empty when it has none
  bool has_headers = false;
};

class JetStream {
 public:
  // Connects to `servers` (one URL or a comma-separated list); throws when
  // that fails within `patience`.
  explicit JetStream(const std::string& servers,
                     std::chrono::milliseconds patience = std::chrono::seconds(20));
  ~JetStream();
  JetStream(const JetStream&) = delete;
  JetStream& operator=(const JetStream&) = delete;

  // Makes the stream `name` over `subject`, trying again for up to
  // `patience` while the servers are not ready for it (a cluster that has
  // not elected its leaders yet); false when they never were.
  bool AddStream(const std::string& name, const std::string& subject, int replicas,
                 std::chrono::seconds duplicate_window,
                 std::chrono::milliseconds patience = std::chrono::seconds(30));

  struct Info {
    uint64_t messages = 0;
    uint64_t last_sequence = 0;
    std::string leader;  // the server name of the stream's leader, in a cluster
  };
  // Nullopt while the stream has no leader or cannot be reached.
  std::optional<Info> StreamInfo(const std::string& name);
  // Waits up to `patience` for StreamInfo to answer, with a leader when
  // `clustered`.
  std::optional<Info> WaitForStream(const std::string& name, bool clustered,
                                    std::chrono::milliseconds patience = std::chrono::seconds(30));

  // Every message of the stream, by sequence, each checked against the
  // subject's contract unless `contract` is false (for tests that send
  // payloads of their own).
  std::vector<StreamMessage> Messages(const std::string& name, bool contract = true);

  // A durable pull consumer of the whole stream, which nothing reads until
  // Drain.
  bool AddDurable(const std::string& stream, const std::string& durable);
  // Reads (and acknowledges) the messages the durable has for it, in
  // order: once the consumer has a leader, until none has come for two
  // seconds and at least `expected` are in, or `patience` has passed.
  std::vector<StreamMessage> Drain(const std::string& stream, const std::string& subject,
                                   const std::string& durable, size_t expected,
                                   std::chrono::milliseconds patience = std::chrono::seconds(60));

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

}  // namespace testutil

#endif  // TESTUTIL_JETSTREAM_H_
