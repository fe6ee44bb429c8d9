#include "browser/webkit.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/backend.h"
#include "browser/start_cache.h"
#include "base/file.h"
#include "browser/webdriver.h"
#include "browser/webkit_embedded.h"
#include "browser/x_display.h"

namespace browser {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using base::Result;
using base::Status;
using webdriver::ClosedError;
using webdriver::Limit;
using webdriver::TimeoutError;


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
  explicit WebDriverPage(std::unique_ptr<webdriver::Session> session)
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
  Result<std::string> Content(double timeout_ms) override {
    return StringAnswer(session_->Call("GET", "/source", nullptr, timeout_ms, 0));
  }
  // WebDriver has no full-page shot: the document element's, which WebKit
  // takes of its whole box, else the viewport's.
  Result<std::string> Screenshot(double timeout_ms) override;
  Result<std::string> Evaluate(const std::string& body, double timeout_ms) override {
    Result<json> r = session_->Call(
        "POST", "/execute/sync",
        {{"script", "return JSON.stringify((() => {\n" + body + "\n})());"},
         {"args", json::array()}},
        timeout_ms);
    if (!r.ok()) return r.status;
    return r.value.is_string() ? r.value.get<std::string>() : std::string();
  }
  Result<std::string> Url(double timeout_ms) override {
    return StringAnswer(session_->Call("GET", "/url", nullptr, timeout_ms, 0));
  }
  // WebDriver tells neither console lines nor network failures; the
  // status is the document's own navigation timing, where it has one.
  PageReport Report(double timeout_ms) override {
    PageReport out;
    out.console_errors = Status::Error("WebKitGTK's WebDriver does not report the console");
    out.failed_requests = Status::Error("WebKitGTK's WebDriver does not report requests");
    Result<std::string> status = Evaluate(
        "const n = performance.getEntriesByType('navigation')[0];"
        "return n && typeof n.responseStatus === 'number' ? n.responseStatus : -1;",
        timeout_ms);
    if (!status.ok()) {
      out.status = status.status;
    } else if (const int n = std::atoi(status.value.c_str()); n > 0) {
      out.status = n;
    } else {
      out.status = Status::Error(n == 0 ? "no response to the main document"
                                        : "WebKitGTK's navigation timing has no response status");
    }
    return out;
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
    static const std::string script = kWebKitPageScript;
    json body = {{"script", script}, {"args", {selector, op}}};
    Result<json> r = session_->Call("POST", "/execute/sync", body, timeout_ms);
    if (r.ok() && !r.value.is_object()) {
      r.status = Status::Error("unexpected script answer: " + r.value.dump());
    }
    if (r.ok() && r.value.contains("error")) {
      r.status = Status::Error(r.value["error"].get<std::string>());
    }
    return r;
  }

  // Runs the script until it is done, strictly (several matches fail)
  // unless the operation answers that it is lenient.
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

  static Result<std::string> StringAnswer(Result<json> r) {
    if (!r.ok()) return r.status;
    if (!r.value.is_string()) return Status::Error("unexpected answer: " + r.value.dump());
    return r.value.get<std::string>();
  }

  std::unique_ptr<webdriver::Session> session_;
  unsigned long navigations_ = 0;
};

Result<std::string> WebDriverPage::Screenshot(double timeout_ms) {
  const Deadline deadline(timeout_ms);
  Result<json> root = session_->Call("POST", "/element",
                                     {{"using", "css selector"}, {"value", "html"}},
                                     deadline.left_ms(), 0);
  Result<json> shot;
  if (root.ok() && root.value.is_object() && root.value.contains(kElementKey)) {
    shot = session_->Call("GET", "/element/" + root.value[kElementKey].get<std::string>() +
                                     "/screenshot",
                          nullptr, deadline.left_ms(), 0);
  }
  if (!shot.ok() || !shot.value.is_string()) {
    if (root.status.Is(Status::Kind::kClosed) || deadline.left_ms() <= 0) {
      return root.ok() ? shot.status : root.status;
    }
    shot = session_->Call("GET", "/screenshot", nullptr, deadline.left_ms(), 0);
  }
  Result<std::string> b64 = StringAnswer(std::move(shot));
  if (!b64.ok()) return b64.status;
  std::optional<std::string> png = DecodeBase64(b64.value);
  if (!png) return Status::Error("WebKitWebDriver sent a screenshot that is no base64");
  return std::move(*png);
}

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
      if (n > 1 && !r.value.value("lenient", false)) {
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
  // The mark only tells a stale page from the new one; without it the
  // navigation below still reports its own outcome.
  (void)session_->Call("POST", "/execute/sync",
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
  WebKitBrowser(BrowserSide& side, std::shared_ptr<XDisplay> display,
                std::unique_ptr<webdriver::Session> session, std::string touch_module,
                bool cached)
      : side_(side),
        display_(std::move(display)),
        session_(std::move(session)),
        touch_module_(std::move(touch_module)),
        cached_(cached) {}

  Engine engine() const override { return Engine::kWebKit; }

  Result<std::unique_ptr<Page>> NewPage(const PageOptions& options) override {
    // The user agent and the touch script are fixed when MiniBrowser
    // starts; the screen size cannot be set per page (see webkit.h).
    std::vector<std::string> args = {"--automation"};
    if (!options.user_agent.empty()) {
      args.push_back("--user-agent=" + options.user_agent);
    }
    if (options.has_touch) {
      args.push_back("--gtk-module=" + touch_module_);
    }
    Result<std::unique_ptr<webdriver::Session>> s =
        webdriver::Session::Open(side_, display_, args, cached_);
    if (!s.ok()) return s.status;
    if (options.viewport_width > 0 && options.viewport_height > 0) {
      Result<json> r = s.value->Call(
          "POST", "/window/rect",
          {{"width", options.viewport_width},
           {"height", options.viewport_height}},
          10000);
      if (!r.ok()) return r.status;
    }
    return std::make_unique<Page>(std::make_shared<WebDriverPage>(std::move(s.value)), options);
  }

 private:
  BrowserSide& side_;
  std::shared_ptr<XDisplay> display_;
  std::unique_ptr<webdriver::Session> session_;  // the browser itself, on about:blank
  // The touch module's path in the run directory. Not a /proc path to a
  // memory file of this process: MiniBrowser runs in the browser side's
  // own user namespace, which may not look into this process's
  // descriptors. The run directory is private and goes with the run.
  std::string touch_module_;
  bool cached_;  // MiniBrowser uses the start-up caches
};

// The touch module written into the run directory. Replaced whole: a
// MiniBrowser that already mapped an earlier copy keeps it.
Result<std::string> TouchModuleFile(const BrowserSide& side) {
  const std::string path = side.run_directory().path() + "/webkit_touch.so";
  Status s = base::ReplaceFile(path, std::string_view(kWebKitTouchModule, kWebKitTouchModuleSize));
  if (!s.ok()) return Status::Error("writing the touch module: " + s.message());
  return path;
}

}  // namespace

Result<std::unique_ptr<Browser>> LaunchWebKitGTK(BrowserSide& side) {
  Result<std::shared_ptr<XDisplay>> display = XDisplay::Start(side);
  if (!display.ok()) return display.status;
  bool cached = side.cache_dir().has_value();
  Result<std::unique_ptr<webdriver::Session>> s =
      webdriver::Session::Open(side, display.value, {"--automation"}, cached);
  if (!s.ok() && cached && !s.status.Is(Status::Kind::kTimeout)) {
    // A WebKitGTK that dies at start with the caches kept for it starts
    // once more without them, and they go: the next run writes them again.
    DropWebKitCaches(*side.cache_dir());
    cached = false;
    s = webdriver::Session::Open(side, display.value, {"--automation"}, cached);
  }
  if (!s.ok()) return s.status;
  Result<std::string> touch = TouchModuleFile(side);
  if (!touch.ok()) return touch.status;
  return std::unique_ptr<Browser>(
      new WebKitBrowser(side, std::move(display.value), std::move(s.value), touch.value, cached));
}

}  // namespace browser
