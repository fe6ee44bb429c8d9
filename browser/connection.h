// The driver's object protocol over a Transport: calls by id with their
// answers, events, and the registry of remote objects the driver creates
// (__create__), moves (__adopt__) and drops (__dispose__).
//
// A caller sends and then awaits; awaiting reads frames, dispatching events
// and parking other calls' answers, until its own answer arrives. Several
// calls may be sent before any is awaited, so the driver works on them at
// the same time. Thread-safe: one awaiting thread at a time reads, in short
// turns, and the others wait for what it parks for them; event handlers
// run on the reading thread under the connection's lock, so they must not
// call back into the connection.
#ifndef BROWSER_CONNECTION_H_
#define BROWSER_CONNECTION_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "browser/transport.h"

namespace browser {

using nlohmann::json;

// One object living in the driver, as far as this side knows it.
struct RemoteObject {
  std::string guid;
  std::string type;
  std::string parent;
  json initializer;
  bool disposed = false;
  // Receives the object's events (not the registry ones), if set; see
  // Connection::SetEventHandler.
  std::function<void(const std::string& method, const json& params)> on_event;
};

class Connection {
 public:
  // Extra time an await allows beyond the call's own timeout, for the
  // driver to send the answer that reports the timeout.
  static constexpr double kAnswerMarginMs = 5000;

  explicit Connection(std::shared_ptr<Transport> transport);

  // Sends `initialize` and returns the Playwright object's initializer.
  base::Result<json> Initialize();

  // Sends a call on object `guid` with its timeout in metadata.timeout;
  // returns the call id to Await.
  base::Result<int> Send(const std::string& guid, const std::string& method,
                         const json& params, double timeout_ms);

  // The result of call `id`, waiting at most timeout_ms + kAnswerMarginMs.
  // An error answer gives the driver's message (kind kTimeout for its
  // TimeoutError, kClosed for a closed target); a dead driver fails every
  // pending and later call at once with kClosed.
  base::Result<json> Await(int id, double timeout_ms);

  // True once the answer to call `id` has arrived and awaits its Await.
  bool Answered(int id) const;

  base::Result<json> Call(const std::string& guid, const std::string& method,
                          const json& params, double timeout_ms);

  // Reads and dispatches frames until `done()` (called under the lock)
  // holds, the deadline passes (kTimeout) or the driver is gone (kClosed).
  base::Status PumpUntil(const std::function<bool()>& done,
                         Transport::Clock::time_point deadline);

  // The object with `guid`, or null when unknown (never created, or
  // disposed).
  std::shared_ptr<RemoteObject> Find(const std::string& guid) const;

  // Sets (or, with null, clears) the handler of the events of the object
  // `guid`; false when the object is unknown.
  bool SetEventHandler(const std::string& guid,
                       std::function<void(const std::string& method, const json& params)> handler);

  // Ok while the driver runs; the error every call fails with afterwards.
  base::Status closed() const;

 private:
  using Clock = Transport::Clock;
  // Until `done()` (checked under the lock) holds or `deadline` passes:
  // reads frames when no other thread does, else waits for what it reads.
  // kTimeout at the deadline, the closed status when the driver is gone.
  base::Status ReadUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                         Clock::time_point deadline);
  // Parses and dispatches one frame; under the lock.
  base::Status Handle(const std::string& frame);
  void Dispatch(const json& msg);
  void Dispose(const std::string& guid);
  std::shared_ptr<RemoteObject> FindLocked(const std::string& guid) const;

  std::shared_ptr<Transport> transport_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // a frame was handled, or a reader's turn ended
  bool reading_ = false;        // a thread is in transport_->Receive
  int last_id_ = 0;
  // Calls sent and not yet awaited to the end; a value once answered.
  std::map<int, std::optional<json>> pending_;
  std::map<std::string, std::shared_ptr<RemoteObject>> objects_;
  base::Status closed_;
};

// `text` (JSON) with every lone UTF-16 surrogate escape in its strings
// ("\ud800" not followed by a low surrogate's escape, or a low one alone)
// replaced by the escape of U+FFFD; everything else as it is.
std::string ReplaceLoneSurrogates(std::string_view text);

// The Status for an error answer {"error":{"message","name",...}}.
base::Status ErrorFromAnswer(const json& error);

}  // namespace browser

#endif  // BROWSER_CONNECTION_H_
