/*
 * Pairs numbered calls to the driver with their answers over one transport, and keeps the registry
 * of the objects the driver announces. Send writes a request and opens a slot in pending_; the
 * thread whose turn it is in ReadUntil receives frames, which Handle parses and Dispatch turns
 * into filled slots, registry changes or events; Await then takes the answer out of its slot. mu_
 * guards this shared state and is given up only while a thread blocks in Receive or on cv_. Once
 * closed_ holds an error, Send refuses, and so does a wait whose condition is not already met.
 */
#include "browser/connection.h"

#include <algorithm>
#include <vector>

namespace browser {
namespace {

using Clock = Transport::Clock;

// Scales before the cast, so fractions of a millisecond survive: 0.5 becomes 500 microseconds.
Clock::time_point DeadlineAfter(double ms) {
  return Clock::now() + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
}

}  // namespace

std::string ReplaceLoneSurrogates(std::string_view text) {
  // Gives -1 for a cut-off or non-hex sequence. That value fails the surrogate range tests below,
  // so a malformed escape is copied as it is and left for the parser to refuse.
  auto hex4 = [&](size_t at) -> int {
    if (at + 4 > text.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  auto is_escape = [&](size_t at) { return at + 1 < text.size() && text[at] == '\\' && text[at + 1] == 'u'; };
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    if (!is_escape(i)) {  // another escape: both characters as they are
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    const int unit = hex4(i + 2);
    if (unit >= 0xD800 && unit <= 0xDBFF && is_escape(i + 6)) {
      const int low = hex4(i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {  // a proper pair
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufffd";
    } else {
      out.append(text.substr(i, std::min<size_t>(6, text.size() - i)));
    }
    i += std::min<size_t>(5, text.size() - i - 1);
  }
  return out;
}

base::Status ErrorFromAnswer(const json& error) {
  // The answer nests the error once more: {"error":{"error":{...}}}.
  const json& e = error.contains("error") && error["error"].is_object()
                      ? error["error"]
                      : error;
  std::string message = e.value("message", "");
  if (message.empty()) message = error.dump();
  const std::string name = e.value("name", "");
  if (name == "TimeoutError") {
    return base::Status::Error(message, base::Status::Kind::kTimeout);
  }
  if (name == "TargetClosedError") {
    return base::Status::Error(message, base::Status::Kind::kClosed);
  }
  return base::Status::Error(message);
}

Connection::Connection(std::shared_ptr<Transport> transport)
    : transport_(std::move(transport)) {
  // The root is registered under the empty guid, so that events and adoptions addressed to it find
  // an object in Dispatch.
  auto root = std::make_shared<RemoteObject>();
  root->type = "Root";
  objects_[""] = root;
}

base::Result<json> Connection::Initialize() {
  base::Result<json> r = Call("", "initialize", {{"sdkLanguage", "javascript"}}, 30000);
  if (!r.ok()) return r.status;
  // The answer names the object only by guid. Its initializer comes in a __create__ message, which
  // has to be dispatched by the time the call returns.
  const json& playwright = r.value["playwright"];
  const std::string guid = playwright.is_object() ? playwright.value("guid", "") : "";
  std::shared_ptr<RemoteObject> pw = Find(guid);
  if (!pw) return base::Status::Error("playwright driver announced no Playwright object");
  return pw->initializer;
}

base::Result<int> Connection::Send(const std::string& guid, const std::string& method,
                                   const json& params, double timeout_ms) {
  std::lock_guard<std::mutex> l(mu_);
  if (!closed_.ok()) return closed_;
  const int id = ++last_id_;
  const json msg = {{"id", id},
                    {"guid", guid},
                    {"method", method},
                    {"params", params.is_null() ? json::object() : params},
                    {"metadata", {{"timeout", timeout_ms}}}};
  base::Status s = transport_->Send(msg.dump());
  if (!s.ok()) {
    // Only a closed transport is remembered for later calls; another failure costs just this call,
    // which gets no slot.
    if (s.Is(base::Status::Kind::kClosed)) closed_ = s;
    return s;
  }
  // An empty slot marks the call as unanswered. The lock is held since before the write, so no
  // reader can dispatch the answer before the slot exists and drop it as unknown.
  pending_[id];
  return id;
}

base::Result<json> Connection::Await(int id, double timeout_ms) {
  const auto deadline = DeadlineAfter(timeout_ms + kAnswerMarginMs);
  std::unique_lock<std::mutex> lock(mu_);
  if (pending_.find(id) == pending_.end()) {
    return base::Status::Error("no such call: " + std::to_string(id));
  }
  const base::Status s = ReadUntil(
      lock,
      [this, id] {
        // A vanished slot ends the wait too: another Await of the same id may have taken the
        // answer while the lock was released.
        auto it = pending_.find(id);
        return it == pending_.end() || it->second.has_value();
      },
      deadline);
  auto it = pending_.find(id);
  if (it == pending_.end()) return base::Status::Error("no such call: " + std::to_string(id));
  if (!it->second.has_value()) {
    // The answer, should it still come, is dropped.
    pending_.erase(it);
    // A closed driver is reported as such; a timeout is reworded to name the whole wait, 35000ms
    // for a call with a timeout of 30000.
    if (!s.Is(base::Status::Kind::kTimeout)) return s;
    return base::Status::Error(
        "playwright driver did not answer within " +
            std::to_string(static_cast<int64_t>(timeout_ms + kAnswerMarginMs)) + "ms",
        base::Status::Kind::kTimeout);
  }
  json answer = std::move(*it->second);
  pending_.erase(it);
  if (answer.contains("error") && !answer.contains("result")) {
    return ErrorFromAnswer(answer["error"]);
  }
  json result = answer.value("result", json::object());
  // A missing or null result becomes an empty object, so callers can look up keys either way.
  return result.is_null() ? json::object() : result;
}

// Reads nothing from the transport: it turns true only after some thread in Await or PumpUntil has
// dispatched the answer.
bool Connection::Answered(int id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = pending_.find(id);
  return it != pending_.end() && it->second.has_value();
}

base::Result<json> Connection::Call(const std::string& guid, const std::string& method,
                                    const json& params, double timeout_ms) {
  base::Result<int> id = Send(guid, method, params, timeout_ms);
  if (!id.ok()) return id.status;
  return Await(id.value, timeout_ms);
}

// `done` runs with mu_ held, and that mutex is not recursive, so it must not call Find, Answered
// or other locking methods.
base::Status Connection::PumpUntil(const std::function<bool()>& done,
                                   Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return ReadUntil(lock, done, deadline);
}

base::Status Connection::ReadUntil(std::unique_lock<std::mutex>& lock,
                                   const std::function<bool()>& done,
                                   Clock::time_point deadline) {
  // A reader's turn: short, so that a waiter whose deadline is nearer gets
  // to see it pass.
  constexpr auto kTurn = std::chrono::milliseconds(50);
  for (;;) {
    // Checked before the closed status and the deadline, so an answer that has already arrived is
    // still delivered when the driver dies or time runs out.
    if (done()) return base::Status();
    if (!closed_.ok()) return closed_;
    const auto now = Clock::now();
    if (now >= deadline) {
      return base::Status::Error("no answer from playwright driver in time",
                                 base::Status::Kind::kTimeout);
    }
    if (reading_) {
      cv_.wait_until(lock, std::min(deadline, now + kTurn));
      continue;
    }
    // The turn is claimed before unlocking, which keeps a second thread out of Receive, while Send
    // can go on during the blocking read.
    reading_ = true;
    lock.unlock();
    base::Result<std::string> frame = transport_->Receive(std::min(deadline, now + kTurn));
    lock.lock();
    reading_ = false;
    if (frame.ok()) {
      (void)Handle(frame.value);  // a bad frame closes the connection: seen above
    } else if (frame.status.Is(base::Status::Kind::kClosed)) {
      closed_ = frame.status;
    } else if (!frame.status.Is(base::Status::Kind::kTimeout)) {
      // Any other failed read ends the wait once its deadline has passed.
      if (Clock::now() >= deadline) {
        cv_.notify_all();
        return base::Status::Error(frame.status.message(), base::Status::Kind::kTimeout);
      }
    }
    // Wakes the waiters to check their own conditions; one of them can take over the reading if
    // this thread is finished.
    cv_.notify_all();
  }
}

std::shared_ptr<RemoteObject> Connection::Find(const std::string& guid) const {
  std::lock_guard<std::mutex> l(mu_);
  return FindLocked(guid);
}

// Needs mu_ held by the caller. The shared pointer keeps the object alive even if it is disposed
// of after the lock is released.
std::shared_ptr<RemoteObject> Connection::FindLocked(const std::string& guid) const {
  auto it = objects_.find(guid);
  return it == objects_.end() ? nullptr : it->second;
}

bool Connection::SetEventHandler(
    const std::string& guid,
    std::function<void(const std::string& method, const json& params)> handler) {
  std::lock_guard<std::mutex> l(mu_);
  std::shared_ptr<RemoteObject> obj = FindLocked(guid);
  if (!obj) return false;
  // Handlers run under the same lock, so the old one is not running on another thread once this
  // returns. Events that came while none was set are not replayed.
  obj->on_event = std::move(handler);
  return true;
}

base::Status Connection::closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

base::Status Connection::Handle(const std::string& frame) {
  json msg = json::parse(frame, nullptr, /*allow_exceptions=*/false);
  // A page's text may hold a lone UTF-16 surrogate, which the driver
  // escapes as such and JSON parsers refuse.
  if (msg.is_discarded()) msg = json::parse(ReplaceLoneSurrogates(frame), nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    closed_ = base::Status::Error("playwright driver sent invalid JSON",
                                  base::Status::Kind::kClosed);
    return closed_;
  }
  // A field of the wrong type makes the JSON library throw. Event handlers run inside this block
  // as well, so a JSON exception escaping from one also closes the connection.
  try {
    Dispatch(msg);
  } catch (const json::exception& e) {
    closed_ = base::Status::Error(
        std::string("playwright driver sent an unexpected message: ") + e.what(),
        base::Status::Kind::kClosed);
    return closed_;
  }
  return base::Status();
}

void Connection::Dispatch(const json& msg) {
  if (msg.contains("id")) {
    auto it = pending_.find(msg["id"].get<int>());
    if (it != pending_.end()) it->second = msg;
    return;  // else an answer nobody waits for any more
  }
  const std::string guid = msg.value("guid", "");
  const std::string method = msg.value("method", "");
  const json params = msg.value("params", json::object());
  if (method == "__create__") {
    auto obj = std::make_shared<RemoteObject>();
    obj->guid = params.value("guid", "");
    obj->type = params.value("type", "");
    // The message is addressed to the parent; the new object's own guid is in the params.
    obj->parent = guid;
    obj->initializer = params.value("initializer", json::object());
    objects_[obj->guid] = std::move(obj);
    return;
  }
  std::shared_ptr<RemoteObject> obj = FindLocked(guid);
  if (!obj) return;
  if (method == "__adopt__") {
    if (auto child = FindLocked(params.value("guid", ""))) child->parent = guid;
    return;
  }
  if (method == "__dispose__") {
    Dispose(guid);
    return;
  }
  if (obj->on_event) obj->on_event(method, params);
}

void Connection::Dispose(const std::string& guid) {
  // Collected first, because each recursive call erases from objects_ and could invalidate the
  // iterator of a loop over it.
  std::vector<std::string> children;
  for (const auto& [g, o] : objects_) {
    // The root's guid and parent are both empty, so without the second test it would count as its
    // own child and recurse without end.
    if (o->parent == guid && g != guid) children.push_back(g);
  }
  for (const std::string& c : children) Dispose(c);
  auto it = objects_.find(guid);
  if (it == objects_.end()) return;
  // Tells holders of a pointer from Find that the object is gone. Children have been through this
  // already, so a parent's handler hears of the disposal after theirs.
  it->second->disposed = true;
  if (it->second->on_event) it->second->on_event("__dispose__", json::object());
  objects_.erase(it);
}

}  // namespace browser
