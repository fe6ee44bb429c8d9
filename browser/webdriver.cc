#include "browser/webdriver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "browser/start_cache.h"
#include "proc/environment.h"
#include "proc/find.h"

namespace browser::webdriver {
namespace {

using Clock = std::chrono::steady_clock;
using base::Result;
using base::Status;

Result<std::string> FindMiniBrowser(const BrowserSide& side) {
  const std::string& given = side.settings().webkit_minibrowser;
  if (!given.empty()) return side.Find(given);
  for (const char* dir : {"webkit2gtk-4.1", "webkit2gtk-4.0"}) {
    const std::string p =
        std::string("/usr/lib/x86_64-linux-gnu/") + dir + "/MiniBrowser";
    if (proc::IsExecutableFile(p)) return p;
  }
  return Status::Error(
      "MiniBrowser not found (install WebKitGTK or set WEBKIT_MINIBROWSER)");
}

// WebDriver's error answer as a status. "timeout" is a load that did not
// finish in time; "invalid session id" a session that is gone.
Status WebDriverError(const json& value, int http_status) {
  std::string error = "unknown error";
  std::string message;
  if (value.is_object()) {
    if (value.contains("error") && value["error"].is_string()) {
      error = value["error"];
    }
    if (value.contains("message") && value["message"].is_string()) {
      message = value["message"];
    }
  } else {
    error = "HTTP status " + std::to_string(http_status);
  }
  Status::Kind kind = Status::Kind::kError;
  if (error == "timeout" || error == "script timeout") {
    kind = Status::Kind::kTimeout;
  } else if (error == "invalid session id") {
    kind = Status::Kind::kClosed;
  }
  std::string text = message.empty()             ? error
                     : error == "javascript error" ? message
                                                   : error + ": " + message;
  return Status::Error(text, kind);
}

}  // namespace

Status TimeoutError(double timeout_ms) {
  return Status::Error(
      "Timeout " + std::to_string(std::llround(timeout_ms)) + "ms exceeded.",
      Status::Kind::kTimeout);
}

double Limit(double timeout_ms) { return timeout_ms > 0 ? timeout_ms : 8.64e7; }

Status ClosedError() {
  return Status::Error("Target page, context or browser has been closed",
                       Status::Kind::kClosed);
}

Session::Session(std::shared_ptr<XDisplay> display, std::shared_ptr<proc::ChildProcess> driver,
                 int port, BrowserSide* side)
    : display_(std::move(display)),
      driver_(std::move(driver)),
      http_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
  http_->set_keep_alive(true);
  http_->set_connection_timeout(std::chrono::seconds(2));
  // WebKitWebDriver listens in the browser side's network, which this
  // process may not be in: each connection's socket, made by the client
  // before it connects, is swapped for one made in there.
  http_->set_socket_options([side](socket_t sock) {
    Result<int> inside = side->Socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
    // Without one, a socket that cannot connect to an IPv4 address, so
    // nothing outside is reached instead.
    const int fd =
        inside.ok() ? inside.value : socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;  // small requests, answered at once
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    dup3(fd, sock, O_CLOEXEC);
    close(fd);
  });
}

// A destructor has nobody to tell that the session did not close.
Session::~Session() { (void)Close(); }

Result<json> Session::Call(const std::string& method, const std::string& path,
                           const json& body, double timeout_ms, double margin_ms) {
  if (id_.empty()) return ClosedError();
  return Request(method, "/session/" + id_ + path, body, timeout_ms, margin_ms);
}

Status Session::Close() {
  if (id_.empty()) return Status();
  Result<json> r = Request("DELETE", "/session/" + id_, nullptr, 5000);
  id_.clear();
  driver_->Stop();
  return r.status;
}

Result<json> Session::Request(const std::string& method, const std::string& path,
                              const json& body, double timeout_ms, double margin_ms) {
  http_->set_read_timeout(std::chrono::milliseconds(
      std::max<long long>(static_cast<long long>(timeout_ms + margin_ms), 1)));
  httplib::Result res =
      method == "GET"      ? http_->Get(path)
      : method == "DELETE" ? http_->Delete(path)
                           : http_->Post(path, body.is_null() ? "{}" : body.dump(),
                                        "application/json");
  if (!res) {
    return Status::Error(
        "WebKitWebDriver " + method + " " + path + ": " +
            httplib::to_string(res.error()),
        res.error() == httplib::Error::Read ? Status::Kind::kTimeout
                                            : Status::Kind::kClosed);
  }
  json answer = json::parse(res->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() ||
      !answer.contains("value")) {
    return Status::Error("WebKitWebDriver answered HTTP " +
                         std::to_string(res->status) + ": " + res->body);
  }
  if (res->status >= 400) return WebDriverError(answer["value"], res->status);
  return std::move(answer["value"]);
}

// Starts WebKitWebDriver on a free port and waits until it is ready.
Result<std::unique_ptr<Session>> Session::StartDriver(BrowserSide& side,
                                                      std::shared_ptr<XDisplay> display,
                                                      const std::string& driver, bool cached) {
  Result<int> port = side.FreePort();
  if (!port.ok()) return port.status;
  // MiniBrowser and its helpers inherit this: where the run keeps start-up
  // caches, GStreamer's plugin registry and Mesa's compiled shaders go
  // there (each program checks and rewrites its own).
  proc::EnvChanges webkit;
  if (const std::optional<std::string>& cache = side.cache_dir(); cache && cached) {
    webkit = WebKitCacheEnvironment(*cache);
  }
  Result<std::shared_ptr<proc::ChildProcess>> child =
      // On 127.0.0.1 only, where the client connects: its default, "local",
      // also needs ::1 and fails where the loopback has no IPv6 (Docker's
      // containers).
      side.Start(WebKitSideChild({driver, "--port=" + std::to_string(port.value),
                                  "--host=127.0.0.1"},
                                 proc::ChangeEnvironment(display->client_env(), webkit)));
  if (!child.ok()) return child.status;
  proc::ChildProcess& process = *child.value;
  std::unique_ptr<Session> candidate(
      new Session(display, std::move(child.value), port.value, &side));
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  for (;;) {
    if (process.Poll()) return Status::Error("WebKitWebDriver exited at start");
    Result<json> st = candidate->Request("GET", "/status", nullptr, 1000);
    if (st.ok() && st.value.is_object() && st.value.value("ready", false)) {
      return candidate;
    }
    if (Clock::now() >= deadline) {
      return Status::Error("WebKitWebDriver did not get ready in time",
                           Status::Kind::kTimeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<std::unique_ptr<Session>> Session::Open(BrowserSide& side,
                                               std::shared_ptr<XDisplay> display,
                                               const std::vector<std::string>& browser_args,
                                               bool cached) {
  const std::string& given = side.settings().webkit_webdriver;
  Result<std::string> driver = side.Find(given.empty() ? "WebKitWebDriver" : given);
  if (!driver.ok()) return driver.status;
  Result<std::string> mini = FindMiniBrowser(side);
  if (!mini.ok()) return mini.status;

  json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions",
                    {{"binary", mini.value}, {"args", browser_args}}}}}}}};
  // A port is free when picked, yet another process may take it first: the
  // driver's own (it then exits at start) or the one MiniBrowser picks for
  // its inspector (the session then never opens). Either way a fresh driver
  // on another port is tried.
  Status last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<std::unique_ptr<Session>> s = StartDriver(side, display, driver.value, cached);
    if (!s.ok()) {
      if (s.status.Is(Status::Kind::kTimeout)) return s.status;
      last = s.status;
      continue;
    }
    Result<json> created = s.value->Request("POST", "/session", caps, 30000);
    if (created.ok() && !(created.value.is_object() &&
                          created.value.value("sessionId", json()).is_string())) {
      created.status = Status::Error("WebKitWebDriver: no session id in " +
                                     created.value.dump());
    }
    if (created.ok()) {
      s.value->id_ = created.value["sessionId"];
      return std::move(s.value);
    }
    last = Status::Error("starting MiniBrowser: " + created.status.message());
  }
  return last;
}

}  // namespace browser::webdriver
