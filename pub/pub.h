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
  // False when connecting failed.
  virtual bool connected() const = 0;
  // No reply subject, no headers; no acknowledgement is awaited. Fails
  // (without effect) on a connection that failed.
  virtual base::Status Publish(std::string_view subject,
                               std::string_view payload) = 0;
  // Sends what was published to the server, then closes. A server that
  // does not take it within a few seconds loses it.
  virtual void Close() = 0;
};

// Connects to the server named by NATSURI, read afresh on every call. An
// empty or unset NATSURI gives the abort "empty connection stream"
// (Status::Kind::kAbort) and no connection; a failed connect is not an
// error (see Connection).
//
// Every step is bounded whatever the server does: the connect ends within
// about three seconds, a publish within two, a close within four. The
// client does not reconnect.
base::Result<std::unique_ptr<Connection>> Publisher();

}  // namespace pub

#endif  // PUB_PUB_H_
