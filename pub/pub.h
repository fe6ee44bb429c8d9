// Announcements on the NATS message bus.
#ifndef PUB_PUB_H_
#define PUB_PUB_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/status.h"

namespace pub {

// The subject every change message is published on.
inline constexpr char kSubject[] = "vuvud-uvadure";

// How messages are published, as the run's settings say.
struct Options {
  // Through JetStream: each message carries the id MessageId gives it and
  // is confirmed by the stream's acknowledgement. Otherwise core NATS, with
  // no headers, confirmed by a flush that the server answered.
  bool jetstream = false;
};

// The options from the text of NATS_JETSTREAM: empty or "0" is core NATS,
// "1" JetStream; anything else is an abort (Status::Kind::kAbort).
base::Result<Options> ReadOptions(std::string_view jetstream);

// The JetStream message id of `payload`: its SHA-256, in lower-case hex.
// Equal payloads (a message sent again) share it; the payload holds the
// institution, the figures and the moment of reading to the nanosecond, so
// messages of different crawls do not.
std::string MessageId(std::string_view payload);

// One bus connection, made by Bus::Connect. One that is not connected
// fails every Send at once, with the reason it is not connected.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual bool connected() const = 0;
  // Why sends fail at once: the reason it is not connected, or the error
  // that broke it; ok while neither happened.
  virtual base::Status failure() const = 0;
  // Publishes `payload` on `subject` and waits for the server to confirm
  // it: a flush that the server answered, or with JetStream the stream's
  // acknowledgement (a duplicate the stream dropped is confirmed too). An
  // error means it is not known to have arrived (it may have). After an
  // error the connection stays broken (failure() gives it): later sends
  // fail at once. Except for a refusal of this payload that no retry can
  // mend (larger than the server's max_payload, a subject the user may not
  // publish on): an error while failure() stays ok, the payload did not go
  // out, and the connection is as good as before.
  virtual base::Status Send(std::string_view subject, std::string_view payload) = 0;
  // Closes the connection. A second call does nothing.
  virtual void Close() = 0;
};

// The bus of one run: its options, and what the run learned of the
// servers. A server that failed goes behind the others for the rest of the
// run; one that failed only after a wait (it took the connection and did
// not answer in time) is not tried again in this run, so that such a
// server costs the run one wait, not one per record.
class Bus {
 public:
  // Lines go to `log`.
  Bus(Options options, base::Logger log);
  // Its connections point back at it.
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Connects to the servers of NATSURI, read afresh on every call, in the
  // order of the list (see above), and gives the first connection made.
  // An empty or unset NATSURI gives the abort "empty connection stream"
  // (Status::Kind::kAbort) and no connection. Otherwise the result is
  // always a connection, connected or not: a NATSURI that cannot be read
  // (ParseServers) is logged once as ERROR "NATSURI cannot be used", with
  // the reason in "error", for each text; a connection that could not be
  // made gives the reason of each server that was tried.
  //
  // Every step is bounded whatever a server does: a connect attempt ends
  // within about three seconds, a send within about four.
  base::Result<std::unique_ptr<Connection>> Connect();

  const Options& options() const { return options_; }

  // Used by the connections this bus made: `server` failed, after a wait
  // or not.
  void Failed(const std::string& server, bool waited);

 private:
  enum class Standing { kFailed, kWaited };

  Options options_;
  base::Logger log_;
  std::map<std::string, Standing> failed_;  // by URL as listed
  std::string reported_;  // the last NATSURI logged as unusable
};

}  // namespace pub

#endif  // PUB_PUB_H_
