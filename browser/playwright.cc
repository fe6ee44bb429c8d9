/*
 * Drives pages and browsers over a shared connection to the Playwright driver, which knows each
 * object by its guid. NewPage makes a context, a page in it and the backend for that page; the
 * backend turns most operations into one call on the page's main frame and unpacks the JSON
 * answer. Events arrive separately, through handlers that write into a shared State, from which
 * the URL, the load wait, the closed flag and part of the report are read. The closed flag comes
 * first in nearly every operation, so a closed page fails without asking the driver.
 */
#include "browser/playwright.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/backend.h"

namespace browser {
namespace {

using Clock = Transport::Clock;
using Kind = base::Status::Kind;

// Playwright's own wording, so a closed page reads the same whichever side
// noticed first.
constexpr char kClosedMessage[] = "Target page, context or browser has been closed";

// The expressions Playwright's clients use for allTextContents and
// allInnerTexts.
constexpr char kAllTextContents[] = "ee => ee.map(e => e.textContent || '')";
// Unlike the expression above it has no `|| ''`, so an undefined text reaches MapAll, which makes
// it an empty string.
constexpr char kAllInnerTexts[] = "ee => ee.map(e => e.innerText)";




// One page in a context of its own. Locators arrive as selector strings that the driver resolves
// anew on each call, so no element handles are held between calls.
class PlaywrightPage : public PageBackend {
 public:
  // The three guids must name objects the connection already knows: the frame's initializer gives
  // the starting URL and load states, and handlers then keep both up to date.
  PlaywrightPage(std::shared_ptr<Connection> conn, std::string context,
                 std::string page, std::string frame)
      : conn_(std::move(conn)),
        context_(std::move(context)),
        page_(std::move(page)),
        frame_(std::move(frame)),
        state_(std::make_shared<State>()) {
    // The handlers capture this pointer and not `this`, so one that still runs while the page
    // object goes away finds its State alive.
    std::shared_ptr<State> st = state_;
    if (auto f = conn_->Find(frame_)) {
      std::lock_guard<std::mutex> l(st->mu);
      for (const auto& s : f->initializer.value("loadStates", json::array())) {
        if (s.is_string()) st->load_states.insert(s.get<std::string>());
      }
      st->url = f->initializer.value("url", "");
    }
    conn_->SetEventHandler(frame_, [st](const std::string& method, const json& params) {
      std::lock_guard<std::mutex> l(st->mu);
      if (method == "navigated") {
        // A navigation that failed carries "error" and leaves the URL of the document still shown.
        if (!params.contains("error")) st->url = params.value("url", st->url);
        return;
      }
      if (method != "loadstate") return;
      // One event may carry either key. "load" leaves the set when it is removed and comes back
      // when the next document has loaded, which is what Loaded looks at.
      if (params.contains("add")) st->load_states.insert(params.value("add", ""));
      if (params.contains("remove")) st->load_states.erase(params.value("remove", ""));
    });
    std::shared_ptr<RemoteObject> p = conn_->Find(page_);
    // A page the connection no longer knows counts as closed, so calls on it get the usual closed
    // error.
    if (!p || p->initializer.value("isClosed", false)) st->closed = true;
    conn_->SetEventHandler(page_, [st](const std::string& method, const json&) {
      // No lock here: `closed` is atomic. "__dispose__" covers a page object that is dropped
      // without a "close" before it.
      if (method == "close" || method == "__dispose__") st->closed = true;
    });
    // The context announces the navigations' responses and failures (and,
    // once subscribed, every failed request). Only their handles are kept
    // here: a handler may not look objects up.
    conn_->SetEventHandler(context_, [st](const std::string& method, const json& params) {
      std::lock_guard<std::mutex> l(st->mu);
      if (method == "response") {
        Keep(&st->responses, GuidOf(params.value("response", json())));
      } else if (method == "requestFailed") {
        // The braced pair has no type of its own, so Keep takes T from the list alone.
        Keep(&st->failed, {GuidOf(params.value("request", json())),
                           params.value("failureText", std::string())});
      }
    });
  }

  // Only unhooks the handlers. The context is not closed here; that is Close's work.
  ~PlaywrightPage() override {
    conn_->SetEventHandler(frame_, nullptr);
    conn_->SetEventHandler(page_, nullptr);
    conn_->SetEventHandler(context_, nullptr);
  }

  // Asks the driver for every failed request of the page, not only the
  // navigations'. Without it (or when it fails), Report has none.
  void KeepFailedRequests() {
    base::Result<json> r = conn_->Call(
        page_, "updateSubscription", {{"event", "requestFailed"}, {"enabled", true}},
        kDefaultTimeoutMs);
    // Kept apart from the list, so that Report can tell "none failed" from "nobody was listening".
    state_->keeps_failed = r.ok();
  }

  base::Status Goto(std::string_view url, double timeout_ms) override {
    // Returns once the load event has fired. An answer such as 404 is a success here, as the
    // document loads all the same; the code is found through Report.
    return FrameCall("goto", {{"url", url}, {"waitUntil", "load"}}, timeout_ms).status;
  }

  base::Status WaitForLoadState(double timeout_ms) override {
    if (state_->closed) return Closed();
    std::shared_ptr<State> st = state_;
    // No call goes to the driver: the connection is pumped until the handlers have recorded a load
    // or a close. Microseconds keep the fraction of a timeout, so 0.5 ms waits 500 µs and not
    // zero.
    base::Status s = conn_->PumpUntil(
        [st] { return st->closed || st->Loaded(); },
        Clock::now() + std::chrono::microseconds(static_cast<int64_t>(timeout_ms * 1000)));
    // Only a timeout is reworded, in Playwright's style and with whole milliseconds (300.7 reads
    // "300ms"); other errors pass unchanged.
    if (s.Is(Kind::kTimeout)) {
      return base::Status::Error(
          "Timeout " + std::to_string(static_cast<int64_t>(timeout_ms)) + "ms exceeded.",
          Kind::kTimeout);
    }
    if (!s.ok()) return s;
    // The pump also stops for a close. Asking for the load first means that a page which loaded
    // and then closed during the wait still counts as loaded.
    if (!st->Loaded()) return Closed();
    return base::Status();
  }

  base::Status WaitFor(const std::string& selector, const std::string& state,
                       double timeout_ms) override {
    // Not strict, and about any match rather than the first: "visible" is
    // there being a visible match, "hidden" there being none.
    const bool by_visibility = state == "visible" || state == "hidden";
    // "visible" on "#ghost" waits for "#ghost >> visible=true" to be attached, and "hidden" waits
    // for the same selector to be detached, which also holds when nothing matches at all. Other
    // states go through with the selector as given.
    return FrameCall("waitForSelector",
                     {{"selector", by_visibility ? selector + " >> visible=true" : selector},
                      {"strict", false},
                      {"state", !by_visibility     ? state
                                : state == "visible" ? "attached"
                                                     : "detached"},
                      {"omitReturnValue", true}},
                     timeout_ms)
        .status;
  }

  base::Status Click(const std::string& selector, double timeout_ms) override {
    // Strict: a selector with several matches is an error rather than a click on the first.
    return FrameCall("click", {{"selector", selector}, {"strict", true}}, timeout_ms).status;
  }

  base::Result<std::string> TextContent(const std::string& selector,
                                        double timeout_ms) override {
    return StringCall("textContent", selector, timeout_ms);
  }

  base::Result<std::string> InnerText(const std::string& selector,
                                      double timeout_ms) override {
    return StringCall("innerText", selector, timeout_ms);
  }

  base::Result<std::string> InputValue(const std::string& selector,
                                       double timeout_ms) override {
    return StringCall("inputValue", selector, timeout_ms);
  }

  base::Result<int> Count(const std::string& selector) override {
    // Not strict, as several matches are the point, and no match is 0 rather than an error.
    base::Result<json> r = FrameCall("queryCount", {{"selector", selector}}, kDefaultTimeoutMs);
    if (!r.ok()) return r.status;
    // On a json that is not const, [] adds a null for a key that is absent, so an answer without
    // "value" fails the type check below instead of throwing.
    const json& v = r.value["value"];
    return v.is_number_integer() ? v.get<int>() : 0;
  }

  base::Result<std::vector<std::string>> AllTextContents(
      const std::string& selector) override {
    return MapAll(selector, kAllTextContents);
  }

  base::Result<std::vector<std::string>> AllInnerTexts(
      const std::string& selector) override {
    return MapAll(selector, kAllInnerTexts);
  }

  base::Result<std::string> Content(double timeout_ms) override {
    base::Result<json> r = FrameCall("content", json::object(), timeout_ms);
    if (!r.ok()) return r.status;
    const json& v = r.value["value"];
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  base::Result<std::string> Screenshot(double timeout_ms) override {
    if (state_->closed) return Closed();
    // Goes to the page's guid and not the frame's, so it cannot use FrameCall and checks for a
    // closed page itself.
    base::Result<json> r = conn_->Call(page_, "screenshot", {{"type", "png"}, {"fullPage", true}},
                                       timeout_ms);
    if (!r.ok()) return r.status;
    const json& b = r.value["binary"];
    // A missing image and one that does not decode both end as nullopt, and so as an error, never
    // as an empty picture.
    std::optional<std::string> png =
        b.is_string() ? DecodeBase64(b.get<std::string>()) : std::nullopt;
    if (!png) return base::Status::Error("playwright driver sent a screenshot that is no base64");
    return std::move(*png);
  }

  base::Result<std::string> Evaluate(const std::string& body, double timeout_ms) override {
    // The body becomes that of an arrow function, so it hands back its result with `return`:
    // "return [1, 2]" gives "[1,2]". The line breaks around it keep a trailing // comment from
    // swallowing the closing brace. The function is not async, so a promise is not awaited and
    // comes out as "{}".
    base::Result<json> r =
        FrameCall("evaluateExpression",
                  {{"expression", "JSON.stringify((() => {\n" + body + "\n})())"},
                   {"isFunction", false},
                   {"arg", {{"value", {{"v", "undefined"}}}, {"handles", json::array()}}}},
                  timeout_ms);
    if (!r.ok()) return r.status;
    const json& v = r.value["value"];
    // JSON.stringify of undefined is undefined and is serialised without "s", so a body that
    // returns nothing gives an empty string.
    return v.contains("s") && v["s"].is_string() ? v["s"].get<std::string>() : std::string();
  }

  // Known on this side: the frame announces every navigation.
  base::Result<std::string> Url(double) override {
    if (state_->closed) return Closed();
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->url;
  }

  base::Status Close() override {
    if (state_->closed) return base::Status();
    // The page owns its context: closing that closes the page with it.
    base::Result<json> r = conn_->Call(context_, "close", json::object(), kDefaultTimeoutMs);
    // Set even when the call failed: later operations then get the closed error, and a second
    // Close does nothing and succeeds.
    state_->closed = true;
    return r.status;
  }

  bool closed() const override { return state_->closed; }

  base::Result<std::vector<ConsoleMessage>> ConsoleMessages() override {
    if (state_->closed) return Closed();
    base::Result<json> r =
        conn_->Call(page_, "consoleMessages", {{"filter", "all"}}, kDefaultTimeoutMs);
    if (!r.ok()) return r.status;
    std::vector<ConsoleMessage> out;
    for (const json& m : r.value.value("messages", json::array())) {
      out.push_back({m.value("type", ""), m.value("text", "")});
    }
    return out;
  }

  // Does not fail as a whole: each part carries its own status. On a closed page the console
  // errors fail, while the other parts still come from what was recorded.
  PageReport Report(double timeout_ms) override {
    PageReport out;
    std::vector<std::string> responses;
    std::vector<std::pair<std::string, std::string>> failed;
    {
      // Copied under the lock and looked up after it, so the handlers are not held up meanwhile.
      std::lock_guard<std::mutex> l(state_->mu);
      responses = state_->responses;
      failed = state_->failed;
    }
    out.status = base::Status::Error("no response to the main document");
    // Newest first, so redirects resolve to their end: after a 302 that leads to a 404, the 404 is
    // met first. Responses whose object is gone are skipped.
    for (auto it = responses.rbegin(); it != responses.rend(); ++it) {
      std::shared_ptr<RemoteObject> response = conn_->Find(*it);
      if (!response) continue;
      std::shared_ptr<RemoteObject> request =
          conn_->Find(GuidOf(response->initializer.value("request", json())));
      // Subframes navigate too; comparing the frame's guid leaves only the main document.
      if (request && request->initializer.value("isNavigationRequest", false) &&
          GuidOf(request->initializer.value("frame", json())) == frame_) {
        out.status = response->initializer.value("status", 0);
        break;
      }
    }
    if (!state_->keeps_failed) {
      out.failed_requests = base::Status::Error("the page was opened without keeping them");
    } else {
      out.failed_requests.value.reserve(failed.size());
      for (const auto& [guid, error] : failed) {
        // A request whose object is gone keeps its place with an empty URL, so its failure text is
        // not lost.
        std::shared_ptr<RemoteObject> request = conn_->Find(guid);
        out.failed_requests.value.push_back(
            {request ? request->initializer.value("url", "") : "", error});
      }
    }
    out.console_errors = ConsoleErrors(timeout_ms);
    return out;
  }

  base::Result<std::vector<std::string>> Requests() override {
    if (state_->closed) return Closed();
    base::Result<json> r = conn_->Call(page_, "requests", json::object(), kDefaultTimeoutMs);
    if (!r.ok()) return r.status;
    // Each Request object was announced (__create__) before the answer.
    std::vector<std::string> out;
    for (const json& req : r.value.value("requests", json::array())) {
      // An unknown request gives an empty string, so the list stays as long as the driver's.
      std::shared_ptr<RemoteObject> o = conn_->Find(GuidOf(req));
      out.push_back(o ? o->initializer.value("url", "") : "");
    }
    return out;
  }

 private:
  // What the page's events tell, kept by the connection's reading thread.
  struct State {
    std::mutex mu;  // load_states, url, responses and failed
    std::set<std::string> load_states;
    std::string url;
    std::vector<std::string> responses;  // of navigations, oldest first
    std::vector<std::pair<std::string, std::string>> failed;  // request, failure text
    // Goes one way only, from false to true. Atomic because it is read without `mu`.
    std::atomic<bool> closed{false};
    std::atomic<bool> keeps_failed{false};

    // Takes `mu` itself, so it must not be called with `mu` held: std::mutex is not recursive.
    bool Loaded() {
      std::lock_guard<std::mutex> l(mu);
      return load_states.count("load") > 0;
    }
  };

  static base::Status Closed() { return base::Status::Error(kClosedMessage, Kind::kClosed); }

  // Appends to a list that keeps its latest kKept entries.
  template <typename T>
  static void Keep(std::vector<T>* list, T item) {
    // The caller holds State's mutex. The 101st entry pushes out the oldest, and the order stays
    // oldest first, which Report's backward walk relies on.
    constexpr size_t kKept = 100;
    if (list->size() == kKept) list->erase(list->begin());
    list->push_back(std::move(item));
  }

  // The console's error lines and the uncaught exceptions, both asked at
  // once.
  base::Result<std::vector<std::string>> ConsoleErrors(double timeout_ms) {
    if (state_->closed) return Closed();
    base::Result<int> lines =
        conn_->Send(page_, "consoleMessages", {{"filter", "all"}}, timeout_ms);
    base::Result<int> errors = conn_->Send(page_, "pageErrors", {{"filter", "all"}}, timeout_ms);
    // A failed send stands in for its answer, and both answers are collected before either error
    // is returned, so a request that did go out is still awaited.
    base::Result<json> lines_answer =
        lines.ok() ? conn_->Await(lines.value, timeout_ms) : base::Result<json>(lines.status);
    base::Result<json> errors_answer =
        errors.ok() ? conn_->Await(errors.value, timeout_ms) : base::Result<json>(errors.status);
    if (!lines_answer.ok()) return lines_answer.status;
    if (!errors_answer.ok()) return errors_answer.status;
    std::vector<std::string> out;
    for (const json& m : lines_answer.value.value("messages", json::array())) {
      // console.error('kaput', 7) arrives as type "error" with the text "kaput 7"; console.log
      // lines are dropped. Exceptions are appended after all of these, so the list is not in order
      // of time.
      if (m.value("type", "") == "error") out.push_back(m.value("text", ""));
    }
    for (const json& e : errors_answer.value.value("errors", json::array())) {
      const json error = e.value("error", json());
      if (error.is_object()) {
        out.push_back("Uncaught " + error.value("name", "Error") + ": " +
                      error.value("message", ""));
      } else {
        // A thrown value that is no Error, in the driver's serialised form.
        out.push_back("Uncaught " + e.value("value", json()).dump());
      }
    }
    return out;
  }

  base::Result<json> FrameCall(const std::string& method, const json& params,
                               double timeout_ms) {
    // Spares a round trip and gives the same message and kind as the other closed errors.
    if (state_->closed) return Closed();
    return conn_->Call(frame_, method, params, timeout_ms);
  }

  // Strict, like Click. A null text becomes an empty string, so callers cannot tell the two apart.
  base::Result<std::string> StringCall(const std::string& method,
                                       const std::string& selector, double timeout_ms) {
    base::Result<json> r =
        FrameCall(method, {{"selector", selector}, {"strict", true}}, timeout_ms);
    if (!r.ok()) return r.status;
    const json& v = r.value["value"];  // textContent of a document is null
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  // Runs `expression` over all matches of `selector`, which yields a list
  // of texts in the driver's serialised form {"a":[{"s":...},...]}.
  base::Result<std::vector<std::string>> MapAll(const std::string& selector,
                                                const char* expression) {
    base::Result<json> r = FrameCall(
        "evalOnSelectorAll",
        {{"selector", selector},
         {"expression", expression},
         {"isFunction", true},
         {"arg", {{"value", {{"v", "undefined"}}}, {"handles", json::array()}}}},
        kDefaultTimeoutMs);
    if (!r.ok()) return r.status;
    std::vector<std::string> out;
    // Refers into `r`, which has to outlive the loop. An answer without a list gives no texts
    // rather than an error.
    const json& list = r.value["value"]["a"];
    if (!list.is_array()) return out;
    for (const json& item : list) {
      // innerText of a node without one (an SVG element) is undefined,
      // serialised without "s".
      const auto text = item.find("s");
      // One entry for each match, so positions line up with the elements:
      // [{"s":"a"},{"v":"undefined"}] gives "a" and "".
      out.push_back(text != item.end() && text->is_string() ? text->get<std::string>()
                                                           : std::string());
    }
    return out;
  }

  // Shared with the browser and its other pages, so the connection lives as long as the last of
  // them.
  std::shared_ptr<Connection> conn_;
  std::string context_, page_, frame_;
  std::shared_ptr<State> state_;
};

// A browser the driver already runs, known by its guid. Each page gets a new context, so options
// such as the user agent, and cookies too, are not shared between pages.
class PlaywrightBrowser : public Browser {
 public:
  PlaywrightBrowser(std::shared_ptr<Connection> conn, std::string guid, Engine engine)
      : conn_(std::move(conn)), guid_(std::move(guid)), engine_(engine) {}

  ~PlaywrightBrowser() override {
    // closed() gives a status that is ok while the connection is open. Nothing is sent when the
    // connection has ended or the browser object is already gone.
    if (conn_->closed().ok() && conn_->Find(guid_)) {
      // A destructor has nobody to tell; the driver ends the browser anyway.
      (void)conn_->Call(guid_, "close", json::object(), kDefaultTimeoutMs);
    }
  }

  Engine engine() const override { return engine_; }

  base::Result<std::unique_ptr<Page>> NewPage(const PageOptions& options) override {
    json params = json::object();
    if (!options.user_agent.empty()) params["userAgent"] = options.user_agent;
    params["hasTouch"] = options.has_touch;
    if (!options.scripts) params["javaScriptEnabled"] = false;
    // A size counts only when both sides are positive: 800 by 0 sends no viewport and leaves the
    // choice to the driver. The screen below follows the same rule.
    if (options.viewport_width > 0 && options.viewport_height > 0) {
      params["viewport"] = {{"width", options.viewport_width},
                            {"height", options.viewport_height}};
    }
    if (options.screen_width > 0 && options.screen_height > 0) {
      params["screen"] = {{"width", options.screen_width},
                          {"height", options.screen_height}};
    }
    // From here on the context exists in the driver, so each later failure closes it before
    // returning; otherwise it would stay open with no owner.
    base::Result<json> ctx = conn_->Call(guid_, "newContext", params, kDefaultTimeoutMs);
    if (!ctx.ok()) return ctx.status;
    const std::string context = GuidOf(ctx.value["context"]);
    base::Result<json> pg = conn_->Call(context, "newPage", json::object(), kDefaultTimeoutMs);
    if (!pg.ok()) {
      // Tidying after a failure: the page's error is what counts.
      (void)conn_->Call(context, "close", json::object(), kDefaultTimeoutMs);
      return pg.status;
    }
    const std::string page = GuidOf(pg.value["page"]);
    std::shared_ptr<RemoteObject> page_obj = conn_->Find(page);
    const std::string frame = page_obj ? GuidOf(page_obj->initializer["mainFrame"]) : "";
    if (frame.empty() || !conn_->Find(frame)) {
      // Tidying after a failure: the missing frame is what counts.
      (void)conn_->Call(context, "close", json::object(), kDefaultTimeoutMs);
      return base::Status::Error("playwright driver announced a page without its frame");
    }
    auto backend = std::make_shared<PlaywrightPage>(conn_, context, page, frame);
    // Comes after the constructor has hooked the handlers and before the caller can navigate, so
    // failures of the first document's requests are seen too.
    if (options.keep_failed_requests) backend->KeepFailedRequests();
    return std::make_unique<Page>(std::move(backend), options);
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::string guid_;
  Engine engine_;
};

// The Firefox of a run that keeps its start-up caches (BROWSER_CACHE): it
// runs on a profile of ours in the run directory, seeded from the cache.

}  // namespace

// References to objects travel as {"guid": "..."}. Anything else, null included, gives an empty
// string, which lets callers pass an optional field without checking it first.
std::string GuidOf(const json& v) { return v.is_object() ? v.value("guid", "") : ""; }

// Launches nothing: `guid` names a browser the driver has already started. The returned object
// closes that browser when it is destroyed.
std::unique_ptr<Browser> PlaywrightBrowserOf(std::shared_ptr<Connection> conn, std::string guid,
                                             Engine engine) {
  return std::make_unique<PlaywrightBrowser>(std::move(conn), std::move(guid), engine);
}

}  // namespace browser
