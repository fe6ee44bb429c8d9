// Announcements on the NATS message bus.
#ifndef PUB_PUB_H_
#define PUB_PUB_H_

#include <memory>
#include <string_view>

#include "base/status.h"

namespace pub {

// The subject every change message is published on.
inline constexpr char kSubject[] = "vuvud-uvadure";

// One bus connection. When connecting failed, Publish does nothing (and
// fails) and Close does nothing.
class Connection {
 public:
  virtual ~Connection() = default;
  // No reply subject, no headers; no acknowledgement is awaited.
  virtual base::Status Publish(std::string_view subject,
                               std::string_view payload) = 0;
  // Sends what was published to the server, then closes.
  virtual void Close() = 0;
};

// Connects to the server named by NATSURI, read afresh on every call, with
// the client's default options. An empty or unset NATSURI gives the abort
// "empty connection stream" (Status::Kind::kAbort) and no connection; a
// failed connect is not an error (see Connection).
base::Result<std::unique_ptr<Connection>> Publisher();

}  // namespace pub

#endif  // PUB_PUB_H_
