#include "browser/webdriver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "browser/backend.h"
#include "browser/process.h"

namespace browser {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using base::Result;
using base::Status;

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The child processes of the WebKit side: ended early on the exit path,
// without any WebDriver call (the HTTP client's own statics may be gone by
// then); MiniBrowser goes with the X display.
ChildSpec WebKitChild(std::vector<std::string> argv, std::vector<std::string> env) {
  ChildSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  // Out of the terminal's reach: keyboard signals to our group do not stop
  // the browser in the middle of a run (this process discards them too).
  spec.own_process_group = true;
  spec.death_signal = SIGTERM;
  spec.exit_stage = ExitStage::kWebDriver;
  spec.term_grace = std::chrono::seconds(2);
  spec.fds = {{0, kDevNull}, {1, STDERR_FILENO}, {2, STDERR_FILENO}};
  return spec;
}

// ---- Finding things ----

Result<std::string> FindMiniBrowser() {
  const std::string env = base::Env("WEBKIT_MINIBROWSER");
  if (!env.empty()) return FindExecutable(env);
  for (const char* dir : {"webkit2gtk-4.1", "webkit2gtk-4.0"}) {
    const std::string p =
        std::string("/usr/lib/x86_64-linux-gnu/") + dir + "/MiniBrowser";
    if (IsExecutableFile(p)) return p;
  }
  return Status::Error(
      "MiniBrowser not found (install WebKitGTK or set WEBKIT_MINIBROWSER)");
}

// ---- The X display ----

// Appends one Xauthority field: a 16-bit big-endian length and the bytes.
void AppendAuthField(std::string& out, std::string_view data) {
  out.push_back(static_cast<char>((data.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(data.size() & 0xff));
  out.append(data);
}

// A private Xvfb that takes only clients with its random MIT-MAGIC-COOKIE-1;
// stopped when the last user lets go. The Xauthority data lives in a memfd
// of this process, which the X server and its clients open by its /proc
// path: it goes with this process however it ends, leaving no file behind.
class Display {
 public:
  static Result<std::shared_ptr<Display>> Start();

  ~Display() {
    xvfb_->Stop();
    close(auth_fd_);
  }

  // The environment for X clients: ours, pointed at this display.
  const std::vector<std::string>& client_env() const { return env_; }

 private:
  Display(std::unique_ptr<ChildProcess> xvfb, int number, int auth_fd,
          const std::string& auth_path)
      : xvfb_(std::move(xvfb)), auth_fd_(auth_fd) {
    std::string display = std::to_string(number);
    display.insert(display.begin(), ':');
    env_ = ChangeEnvironment(CurrentEnvironment(),
                             {{"DISPLAY", display},
                              {"XAUTHORITY", auth_path},
                              {"WAYLAND_DISPLAY", std::nullopt},
                              // never a desktop's Wayland session
                              {"GDK_BACKEND", "x11"}});
  }

  std::unique_ptr<ChildProcess> xvfb_;
  int auth_fd_;
  std::vector<std::string> env_;
};

// Reads the display number that Xvfb writes to `fd` once it accepts clients.
Result<int> ReadDisplayNumber(int fd, ChildProcess& xvfb,
                              std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = Clock::now() + timeout;
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      return Status::Error("Xvfb did not report its display in time",
                           Status::Kind::kTimeout);
    }
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Status::Error(Errno("poll"));
    if (r == 0) continue;
    char buf[32];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string how;
      if (std::optional<int> st = xvfb.Poll(); st && WIFEXITED(*st)) {
        how = " (exit status " + std::to_string(WEXITSTATUS(*st)) + ")";
      }
      return Status::Error("Xvfb exited before its display was ready" + how);
    }
    got.append(buf, static_cast<size_t>(n));
  }
  char* end = nullptr;
  const long number = std::strtol(got.c_str(), &end, 10);
  if (end == got.c_str() || number < 0) {
    return Status::Error("Xvfb reported no display number: " + got);
  }
  return static_cast<int>(number);
}

Result<std::shared_ptr<Display>> Display::Start() {
  Result<std::string> xvfb = FindExecutable("Xvfb");
  if (!xvfb.ok()) return xvfb.status;

  // One entry for any address and any display number.
  unsigned char cookie[16];
  if (getrandom(cookie, sizeof cookie, 0) != sizeof cookie) {
    return Status::Error(Errno("getrandom"));
  }
  std::string auth = "\xff\xff";  // FamilyWild
  AppendAuthField(auth, "");
  AppendAuthField(auth, "");
  AppendAuthField(auth, "MIT-MAGIC-COOKIE-1");
  AppendAuthField(auth, std::string_view(reinterpret_cast<char*>(cookie),
                                         sizeof cookie));
  const int auth_fd = memfd_create("Xauthority", MFD_CLOEXEC);
  if (auth_fd < 0) return Status::Error(Errno("memfd_create"));
  auto fail = [auth_fd](Status s) {
    close(auth_fd);
    return s;
  };
  if (write(auth_fd, auth.data(), auth.size()) !=
      static_cast<ssize_t>(auth.size())) {
    return fail(Status::Error(Errno("writing the X cookie")));
  }
  const std::string auth_path = "/proc/" + std::to_string(getpid()) + "/fd/" +
                                std::to_string(auth_fd);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(Status::Error(Errno("pipe")));
  ChildSpec spec = WebKitChild({xvfb.value, "-displayfd", "3", "-screen", "0",
                                "412x915x24", "-nolisten", "tcp", "-auth",
                                auth_path},
                               CurrentEnvironment());
  // Its start-up chatter is of no use to anyone.
  spec.fds = {{1, kDevNull}, {2, kDevNull}, {3, fds[1]}};
  Result<std::unique_ptr<ChildProcess>> child = ChildProcess::Start(std::move(spec));
  close(fds[1]);
  if (!child.ok()) {
    close(fds[0]);
    return fail(child.status);
  }
  Result<int> number =
      ReadDisplayNumber(fds[0], *child.value, std::chrono::seconds(15));
  close(fds[0]);
  if (!number.ok()) {
    child.value->Stop();
    return fail(number.status);
  }
  return std::shared_ptr<Display>(
      new Display(std::move(child.value), number.value, auth_fd, auth_path));
}

// ---- WebDriver ----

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

Status TimeoutError(double timeout_ms) {
  return Status::Error(
      "Timeout " + std::to_string(std::llround(timeout_ms)) + "ms exceeded.",
      Status::Kind::kTimeout);
}

// Playwright's rule: a timeout of 0 (or less) means no limit.
double Limit(double timeout_ms) { return timeout_ms > 0 ? timeout_ms : 8.64e7; }

Status ClosedError() {
  return Status::Error("Target page, context or browser has been closed",
                       Status::Kind::kClosed);
}

// One WebKitWebDriver with the one session it serves: one MiniBrowser.
class Session {
 public:
  static Result<std::unique_ptr<Session>> Open(
      std::shared_ptr<Display> display,
      const std::vector<std::string>& browser_args);
  static Result<std::unique_ptr<Session>> StartDriver(
      std::shared_ptr<Display> display, const std::string& driver);

  ~Session() { Close(); }

  // A command on this session; `path` is relative to /session/ID ("" for
  // the session itself). `timeout_ms` bounds the wait for the answer.
  Result<json> Call(const std::string& method, const std::string& path,
                    const json& body, double timeout_ms) {
    if (id_.empty()) return ClosedError();
    return Request(method, "/session/" + id_ + path, body, timeout_ms);
  }

  // Ends the session and its WebKitWebDriver; later calls fail.
  Status Close() {
    if (id_.empty()) return Status();
    Result<json> r = Request("DELETE", "/session/" + id_, nullptr, 5000);
    id_.clear();
    driver_->Stop();
    return r.status;
  }
  bool closed() const { return id_.empty(); }

 private:
  Session(std::shared_ptr<Display> display,
          std::unique_ptr<ChildProcess> driver, int port)
      : display_(std::move(display)),
        driver_(std::move(driver)),
        http_("127.0.0.1", port) {
    http_.set_keep_alive(true);
    http_.set_tcp_nodelay(true);  // small requests, answered at once
    http_.set_connection_timeout(std::chrono::seconds(2));
  }

  Result<json> Request(const std::string& method, const std::string& path,
                       const json& body, double timeout_ms);

  std::shared_ptr<Display> display_;  // the X server outlives the session
  std::unique_ptr<ChildProcess> driver_;  // WebKitWebDriver, stopped with us
  httplib::Client http_;
  std::string id_;
};

Result<json> Session::Request(const std::string& method,
                              const std::string& path, const json& body,
                              double timeout_ms) {
  http_.set_read_timeout(std::chrono::milliseconds(
      static_cast<long long>(std::max(timeout_ms, 0.0)) + 5000));
  httplib::Result res =
      method == "GET"      ? http_.Get(path)
      : method == "DELETE" ? http_.Delete(path)
                           : http_.Post(path, body.is_null() ? "{}" : body.dump(),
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
Result<std::unique_ptr<Session>> Session::StartDriver(
    std::shared_ptr<Display> display, const std::string& driver) {
  Result<int> port = FreePort();
  if (!port.ok()) return port.status;
  Result<std::unique_ptr<ChildProcess>> child = ChildProcess::Start(WebKitChild(
      {driver, "--port=" + std::to_string(port.value)}, display->client_env()));
  if (!child.ok()) return child.status;
  ChildProcess& process = *child.value;
  std::unique_ptr<Session> candidate(
      new Session(display, std::move(child.value), port.value));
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

Result<std::unique_ptr<Session>> Session::Open(
    std::shared_ptr<Display> display,
    const std::vector<std::string>& browser_args) {
  Result<std::string> driver =
      FindExecutable(base::Env("WEBKIT_WEBDRIVER").empty() ? "WebKitWebDriver"
                                                     : base::Env("WEBKIT_WEBDRIVER"));
  if (!driver.ok()) return driver.status;
  Result<std::string> mini = FindMiniBrowser();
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
    Result<std::unique_ptr<Session>> s = StartDriver(display, driver.value);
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

// ---- Pages ----

// Runs in the page: resolves a Playwright selector and performs one step of
// an operation. Answers {n: matches, done, value, error}; "done" false means
// "not yet, poll again".
constexpr const char* kPageScript = R"JS(
const selector = arguments[0], op = arguments[1];
if (op.kind === 'load') return {n: 0, done: document.readyState === 'complete'};

function split(s) {
  const parts = [];
  let quote = null, start = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (quote) {
      if (c === '\\') i++;
      else if (c === quote) quote = null;
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (s.startsWith(' >> ', i)) {
      parts.push(s.slice(start, i));
      start = i + 4;
      i += 3;
    }
  }
  parts.push(s.slice(start));
  return parts.map(p => p.trim());
}

function resolve(s) {
  let found = [document];
  for (let part of split(s)) {
    const nth = /^nth=(-?\d+)$/.exec(part);
    if (nth) {
      let i = Number(nth[1]);
      if (i < 0) i += found.length;
      found = i >= 0 && i < found.length ? [found[i]] : [];
      continue;
    }
    if (part.startsWith('css=')) part = part.slice(4);
    const seen = new Set();
    for (const root of found)
      for (const e of root.querySelectorAll(part)) seen.add(e);
    found = [...seen];
    if (found.length > 1)
      found.sort((a, b) =>
          a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_PRECEDING ? 1 : -1);
  }
  return found;
}

function visible(e) {
  const style = getComputedStyle(e);
  if (style.display === 'contents') {
    for (let c = e.firstChild; c; c = c.nextSibling) {
      if (c.nodeType === Node.ELEMENT_NODE && visible(c)) return true;
      if (c.nodeType === Node.TEXT_NODE) {
        const r = document.createRange();
        r.selectNode(c);
        const box = r.getBoundingClientRect();
        if (box.width > 0 && box.height > 0) return true;
      }
    }
    return false;
  }
  const details = e.closest('details,summary');
  if (details && details !== e && details.nodeName === 'DETAILS' && !details.open)
    return false;
  if (style.visibility !== 'visible') return false;
  const box = e.getBoundingClientRect();
  return box.width > 0 && box.height > 0;
}

function enabled(e) {
  return !e.matches(':disabled') && !e.closest('[aria-disabled="true"]');
}

const els = resolve(selector);
const n = els.length;
switch (op.kind) {
  case 'count': return {n, done: true, value: n};
  case 'texts': return {n, done: true, value: els.map(e => e.textContent || '')};
  case 'innerTexts':
    return {n, done: true,
            value: els.map(e => e instanceof HTMLElement ? e.innerText : (e.textContent || ''))};
  case 'wait': {
    if (n > 1) return {n};
    const e = els[0];
    const done = op.state === 'attached' ? n === 1
               : op.state === 'detached' ? n === 0
               : op.state === 'visible' ? n === 1 && visible(e)
               : n === 0 || !visible(e);
    return {n, done};
  }
}
if (n !== 1) return {n};
const e = els[0];
switch (op.kind) {
  case 'text': return {n, done: true, value: e.textContent || ''};
  case 'innerText':
    if (!(e instanceof HTMLElement)) return {n, error: 'Node is not an HTMLElement'};
    return {n, done: true, value: e.innerText};
  case 'inputValue':
    if (!['INPUT', 'TEXTAREA', 'SELECT'].includes(e.nodeName))
      return {n, error: 'Node is not an <input>, <textarea> or <select> element'};
    return {n, done: true, value: e.value};
  case 'click':
    if (!visible(e) || !enabled(e)) return {n};
    return {n, done: true, value: e};
}
return {n, error: 'unknown operation ' + op.kind};
)JS";

// WebDriver's key for an element reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Click errors that a later attempt may not meet (something covered the
// element, it moved, or the page replaced it).
bool ClickMayRetry(const Status& s) {
  for (const char* e : {"element click intercepted", "element not interactable",
                        "stale element reference", "no such element"}) {
    if (s.message().starts_with(e)) return true;
  }
  return false;
}

class WebDriverPage : public PageBackend {
 public:
  explicit WebDriverPage(std::unique_ptr<Session> session)
      : session_(std::move(session)) {}

  Status Goto(std::string_view url, double timeout_ms) override;
  Status WaitForLoadState(double timeout_ms) override {
    return Poll("", {{"kind", "load"}}, Deadline(timeout_ms)).status;
  }
  Status WaitFor(const std::string& selector, const std::string& state,
                 double timeout_ms) override {
    if (state != "visible" && state != "hidden" && state != "attached" &&
        state != "detached") {
      return Status::Error(
          "state: expected one of (attached|detached|visible|hidden)");
    }
    return Poll(selector, {{"kind", "wait"}, {"state", state}},
                Deadline(timeout_ms))
        .status;
  }
  Status Click(const std::string& selector, double timeout_ms) override;
  Result<std::string> TextContent(const std::string& selector,
                                  double timeout_ms) override {
    return Text(selector, "text", timeout_ms);
  }
  Result<std::string> InnerText(const std::string& selector,
                                double timeout_ms) override {
    return Text(selector, "innerText", timeout_ms);
  }
  Result<std::string> InputValue(const std::string& selector,
                                 double timeout_ms) override {
    return Text(selector, "inputValue", timeout_ms);
  }
  Result<int> Count(const std::string& selector) override {
    Result<json> r = Step(selector, {{"kind", "count"}}, kDefaultTimeoutMs);
    if (!r.ok()) return r.status;
    return r.value.value("n", 0);
  }
  Result<std::vector<std::string>> AllTextContents(
      const std::string& selector) override {
    return Texts(selector, "texts");
  }
  Result<std::vector<std::string>> AllInnerTexts(
      const std::string& selector) override {
    return Texts(selector, "innerTexts");
  }
  Status Close() override { return session_->Close(); }
  bool closed() const override { return session_->closed(); }

 private:
  struct Deadline {
    explicit Deadline(double timeout_ms)
        : ms(timeout_ms),
          at(Clock::now() + std::chrono::microseconds(static_cast<long long>(
                                Limit(timeout_ms) * 1000))) {}
    double left_ms() const {
      return std::chrono::duration<double, std::milli>(at - Clock::now())
          .count();
    }
    double ms;
    Clock::time_point at;
  };

  // One run of the page script; its answer object.
  Result<json> Step(const std::string& selector, const json& op,
                    double timeout_ms) {
    json body = {{"script", kPageScript}, {"args", {selector, op}}};
    Result<json> r = session_->Call("POST", "/execute/sync", body, timeout_ms);
    if (r.ok() && !r.value.is_object()) {
      r.status = Status::Error("unexpected script answer: " + r.value.dump());
    }
    if (r.ok() && r.value.contains("error")) {
      r.status = Status::Error(r.value["error"].get<std::string>());
    }
    return r;
  }

  // Runs the script until it is done, strictly: several matches fail.
  Result<json> Poll(const std::string& selector, const json& op,
                    const Deadline& deadline);

  Result<std::string> Text(const std::string& selector, const char* kind,
                           double timeout_ms) {
    Result<json> r = Poll(selector, {{"kind", kind}}, Deadline(timeout_ms));
    if (!r.ok() || !r.value.is_string()) return r.status;
    return r.value.get<std::string>();
  }

  Result<std::vector<std::string>> Texts(const std::string& selector,
                                         const char* kind) {
    Result<json> r = Step(selector, {{"kind", kind}}, kDefaultTimeoutMs);
    if (!r.ok()) return r.status;
    std::vector<std::string> out;
    for (const json& t : r.value["value"]) {
      out.push_back(t.is_string() ? t.get<std::string>() : "");
    }
    return out;
  }

  std::unique_ptr<Session> session_;
  unsigned long navigations_ = 0;
};

Result<json> WebDriverPage::Poll(const std::string& selector, const json& op,
                                 const Deadline& deadline) {
  // Quick first retries for what is nearly there, then a steady pace.
  static constexpr int kPauseMs[] = {0, 20, 50, 100, 100, 500};
  for (size_t i = 0;; ++i) {
    Result<json> r =
        Step(selector, op, std::max(deadline.left_ms(), 1000.0));
    // A script held up by a page that is still loading is "not yet".
    if (!r.ok() && !r.status.Is(Status::Kind::kTimeout)) return r.status;
    if (r.ok()) {
      const int n = r.value.value("n", 0);
      if (n > 1) {
        return Status::Error("strict mode violation: \"" + selector +
                             "\" resolved to " + std::to_string(n) +
                             " elements");
      }
      if (r.value.value("done", false)) return std::move(r.value["value"]);
    }
    const double left = deadline.left_ms();
    if (left <= 0) return TimeoutError(deadline.ms);
    const int pause = kPauseMs[std::min(i, std::size(kPauseMs) - 1)];
    std::this_thread::sleep_for(std::chrono::microseconds(
        static_cast<long long>(std::min<double>(pause, left) * 1000)));
  }
}

Status WebDriverPage::Click(const std::string& selector, double timeout_ms) {
  const Deadline deadline(timeout_ms);
  for (;;) {
    Result<json> el = Poll(selector, {{"kind", "click"}}, deadline);
    if (!el.ok()) return el.status;
    if (!el.value.is_object() || !el.value.contains(kElementKey)) {
      return Status::Error("no element reference in " + el.value.dump());
    }
    const std::string id = el.value[kElementKey];
    Result<json> r = session_->Call("POST", "/element/" + id + "/click",
                                    json::object(),
                                    std::max(deadline.left_ms(), 1000.0));
    if (r.ok()) return Status();
    if (!ClickMayRetry(r.status)) return r.status;
    if (deadline.left_ms() <= 0) return TimeoutError(timeout_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Status WebDriverPage::Goto(std::string_view url, double timeout_ms) {
  if (session_->closed()) return ClosedError();
  const double limit = Limit(timeout_ms);
  Result<json> r = session_->Call(
      "POST", "/timeouts", {{"pageLoad", std::llround(limit)}}, 5000);
  if (!r.ok()) return r.status;
  // WebKitGTK answers a failed load (say, a refused connection) like a good
  // one and shows an empty about:blank, or stays where it was; so mark the
  // current document and check what replaced it.
  const std::string mark = std::to_string(++navigations_);
  session_->Call("POST", "/execute/sync",
                 {{"script", "window.__crawlerMark = arguments[0];"},
                  {"args", {mark}}},
                 5000);
  r = session_->Call("POST", "/url", {{"url", std::string(url)}}, limit);
  if (r.status.Is(Status::Kind::kTimeout)) return TimeoutError(timeout_ms);
  if (!r.ok()) return r.status;
  r = session_->Call(
      "POST", "/execute/sync",
      {{"script",
        "const url = arguments[1], here = location.href;"
        "if (here === url) return false;"
        "return here === 'about:blank' || window.__crawlerMark === arguments[0];"},
       {"args", {mark, std::string(url)}}},
      5000);
  if (!r.ok()) return r.status;
  if (r.value == true) {
    return Status::Error("could not load \"" + std::string(url) + "\"");
  }
  return Status();
}

class WebKitBrowser : public Browser {
 public:
  WebKitBrowser(std::shared_ptr<Display> display,
                std::unique_ptr<Session> session)
      : display_(std::move(display)), session_(std::move(session)) {}

  Engine engine() const override { return Engine::kWebKit; }

  Result<std::unique_ptr<Page>> NewPage(const PageOptions& options) override {
    // The user agent is fixed when MiniBrowser starts; touch and the screen
    // size cannot be set per page (see webdriver.h).
    std::vector<std::string> args = {"--automation"};
    if (!options.user_agent.empty()) {
      args.push_back("--user-agent=" + options.user_agent);
    }
    Result<std::unique_ptr<Session>> s = Session::Open(display_, args);
    if (!s.ok()) return s.status;
    if (options.viewport_width > 0 && options.viewport_height > 0) {
      Result<json> r = s.value->Call(
          "POST", "/window/rect",
          {{"width", options.viewport_width},
           {"height", options.viewport_height}},
          10000);
      if (!r.ok()) return r.status;
    }
    return std::make_unique<Page>(
        std::make_shared<WebDriverPage>(std::move(s.value)));
  }

 private:
  std::shared_ptr<Display> display_;
  std::unique_ptr<Session> session_;  // the browser itself, on about:blank
};

}  // namespace

Result<std::unique_ptr<Browser>> LaunchWebKitGTK() {
  Result<std::shared_ptr<Display>> display = Display::Start();
  if (!display.ok()) return display.status;
  Result<std::unique_ptr<Session>> s =
      Session::Open(display.value, {"--automation"});
  if (!s.ok()) return s.status;
  return std::unique_ptr<Browser>(
      new WebKitBrowser(std::move(display.value), std::move(s.value)));
}

}  // namespace browser
