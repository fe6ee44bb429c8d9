#include "base/env.h"
#include "browser/playwright.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <optional>
#include <string_view>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/phase.h"
#include "browser/backend.h"
#include "browser/connection.h"
#include "browser/process.h"
#include "browser/rundir.h"
#include "browser/start_cache.h"

#ifdef BROWSER_HAVE_WEBKITGTK
#include "browser/webkit.h"
#endif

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
constexpr char kAllInnerTexts[] = "ee => ee.map(e => e.innerText)";


// The first of `names` found on PATH, or "".
std::string FirstOnPath(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    base::Result<std::string> p = FindExecutable(n);
    if (p.ok()) return p.value;
  }
  return "";
}

std::string GuidOf(const json& v) {
  return v.is_object() ? v.value("guid", "") : "";
}


class PlaywrightPage : public PageBackend {
 public:
  PlaywrightPage(std::shared_ptr<Connection> conn, std::string context,
                 std::string page, std::string frame)
      : conn_(std::move(conn)),
        context_(std::move(context)),
        page_(std::move(page)),
        frame_(std::move(frame)),
        state_(std::make_shared<State>()) {
    std::shared_ptr<State> st = state_;
    if (auto f = conn_->Find(frame_)) {
      for (const auto& s : f->initializer.value("loadStates", json::array())) {
        if (s.is_string()) st->load_states.insert(s.get<std::string>());
      }
      st->url = f->initializer.value("url", "");
      f->on_event = [st](const std::string& method, const json& params) {
        if (method == "navigated") {
          if (!params.contains("error")) st->url = params.value("url", st->url);
          return;
        }
        if (method != "loadstate") return;
        if (params.contains("add")) st->load_states.insert(params.value("add", ""));
        if (params.contains("remove")) st->load_states.erase(params.value("remove", ""));
      };
    }
    if (auto p = conn_->Find(page_)) {
      if (p->initializer.value("isClosed", false)) st->closed = true;
      p->on_event = [st](const std::string& method, const json&) {
        if (method == "close" || method == "__dispose__") st->closed = true;
      };
    } else {
      st->closed = true;
    }
  }

  ~PlaywrightPage() override {
    if (auto f = conn_->Find(frame_)) f->on_event = nullptr;
    if (auto p = conn_->Find(page_)) p->on_event = nullptr;
  }

  base::Status Goto(std::string_view url, double timeout_ms) override {
    return FrameCall("goto", {{"url", url}, {"waitUntil", "load"}}, timeout_ms).status;
  }

  base::Status WaitForLoadState(double timeout_ms) override {
    if (state_->closed) return Closed();
    std::shared_ptr<State> st = state_;
    base::Status s = conn_->PumpUntil(
        [st] { return st->closed || st->load_states.count("load") > 0; },
        Clock::now() + std::chrono::microseconds(static_cast<int64_t>(timeout_ms * 1000)));
    if (s.Is(Kind::kTimeout)) {
      return base::Status::Error(
          "Timeout " + std::to_string(static_cast<int64_t>(timeout_ms)) + "ms exceeded.",
          Kind::kTimeout);
    }
    if (!s.ok()) return s;
    if (st->load_states.count("load") == 0) return Closed();
    return base::Status();
  }

  base::Status WaitFor(const std::string& selector, const std::string& state,
                       double timeout_ms) override {
    // Not strict, and about any match rather than the first: "visible" is
    // there being a visible match, "hidden" there being none.
    const bool by_visibility = state == "visible" || state == "hidden";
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
    base::Result<json> r = FrameCall("queryCount", {{"selector", selector}}, kDefaultTimeoutMs);
    if (!r.ok()) return r.status;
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
    base::Result<json> r = conn_->Call(page_, "screenshot", {{"type", "png"}, {"fullPage", true}},
                                       timeout_ms);
    if (!r.ok()) return r.status;
    const json& b = r.value["binary"];
    std::optional<std::string> png =
        b.is_string() ? DecodeBase64(b.get<std::string>()) : std::nullopt;
    if (!png) return base::Status::Error("playwright driver sent a screenshot that is no base64");
    return std::move(*png);
  }

  // Known on this side: the frame announces every navigation.
  base::Result<std::string> Url(double) override {
    if (state_->closed) return Closed();
    return state_->url;
  }

  base::Status Close() override {
    if (state_->closed) return base::Status();
    // The page owns its context: closing that closes the page with it.
    base::Result<json> r = conn_->Call(context_, "close", json::object(), kDefaultTimeoutMs);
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

  base::Result<std::vector<std::string>> Requests() override {
    if (state_->closed) return Closed();
    base::Result<json> r = conn_->Call(page_, "requests", json::object(), kDefaultTimeoutMs);
    if (!r.ok()) return r.status;
    // Each Request object was announced (__create__) before the answer.
    std::vector<std::string> out;
    for (const json& req : r.value.value("requests", json::array())) {
      std::shared_ptr<RemoteObject> o = conn_->Find(GuidOf(req));
      out.push_back(o ? o->initializer.value("url", "") : "");
    }
    return out;
  }

 private:
  struct State {
    std::set<std::string> load_states;
    std::string url;
    bool closed = false;
  };

  static base::Status Closed() { return base::Status::Error(kClosedMessage, Kind::kClosed); }

  base::Result<json> FrameCall(const std::string& method, const json& params,
                               double timeout_ms) {
    if (state_->closed) return Closed();
    return conn_->Call(frame_, method, params, timeout_ms);
  }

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
    const json& list = r.value["value"]["a"];
    if (!list.is_array()) return out;
    for (const json& item : list) {
      // innerText of a node without one (an SVG element) is undefined,
      // serialised without "s".
      const auto text = item.find("s");
      out.push_back(text != item.end() && text->is_string() ? text->get<std::string>()
                                                           : std::string());
    }
    return out;
  }

  std::shared_ptr<Connection> conn_;
  std::string context_, page_, frame_;
  std::shared_ptr<State> state_;
};

class PlaywrightBrowser : public Browser {
 public:
  PlaywrightBrowser(std::shared_ptr<Connection> conn, std::string guid, Engine engine)
      : conn_(std::move(conn)), guid_(std::move(guid)), engine_(engine) {}

  ~PlaywrightBrowser() override {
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
    if (options.viewport_width > 0 && options.viewport_height > 0) {
      params["viewport"] = {{"width", options.viewport_width},
                            {"height", options.viewport_height}};
    }
    if (options.screen_width > 0 && options.screen_height > 0) {
      params["screen"] = {{"width", options.screen_width},
                          {"height", options.screen_height}};
    }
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
    return std::make_unique<Page>(
        std::make_shared<PlaywrightPage>(conn_, context, page, frame));
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::string guid_;
  Engine engine_;
};

// The Firefox of a run that keeps its start-up caches (BROWSER_CACHE): it
// runs on a profile of ours in the run directory, seeded from the cache.
struct KeptFirefox {
  FirefoxStartCache cache;
  std::string profile;
  std::string browser;  // its guid, once launched
};

// Launches sent to the driver (ids) or running on a thread (webkit).
class PlaywrightLaunches : public Driver::Launches {
 public:
  PlaywrightLaunches(std::shared_ptr<Connection> conn, std::vector<Engine> engines)
      : ids(engines.size(), 0),
        failed(engines.size()),
        webkit(engines.size()),
        conn_(std::move(conn)),
        engines_(std::move(engines)),
        taken_(engines_.size(), false) {}

  ~PlaywrightLaunches() override {
    for (size_t i = 0; i < engines_.size(); ++i) {
      // Waits for each launch still under way and closes what it gave.
      if (!taken_[i]) (void)Take(i);
    }
  }

  base::Result<std::unique_ptr<Browser>> Take(size_t i) override {
    if (i >= engines_.size() || taken_[i]) {
      return base::Status::Error("no such launch under way");
    }
    taken_[i] = true;
    if (webkit[i].valid()) {
      base::Result<std::unique_ptr<Browser>> b = webkit[i].get();
      base::MarkPhase("webkit_up");
      return b;
    }
    if (ids[i] == 0) return failed[i];
    base::Result<json> r = conn_->Await(ids[i], kDefaultTimeoutMs);
    base::MarkPhase((std::string(EngineName(engines_[i])) + "_up").c_str());
    if (!r.ok()) return r.status;
    const std::string browser = GuidOf(r.value["browser"]);
    if (engines_[i] == Engine::kFirefox && kept) kept->browser = browser;
    return std::unique_ptr<Browser>(
        std::make_unique<PlaywrightBrowser>(conn_, browser, engines_[i]));
  }

  std::vector<int> ids;  // a driver call under way; 0: none
  std::shared_ptr<KeptFirefox> kept;  // null: Firefox keeps nothing
  std::vector<base::Status> failed;  // why the call could not be sent
  std::vector<std::future<base::Result<std::unique_ptr<Browser>>>> webkit;

 private:
  std::shared_ptr<Connection> conn_;
  std::vector<Engine> engines_;
  std::vector<bool> taken_;
};

class PlaywrightDriver : public Driver {
 public:
  PlaywrightDriver(std::shared_ptr<Connection> conn, json playwright)
      : conn_(std::move(conn)), playwright_(std::move(playwright)) {}

  // Browsers and pages still held elsewhere fail from here on.
  ~PlaywrightDriver() override { conn_->transport().Shutdown(); }

  std::unique_ptr<Launches> StartLaunches(const std::vector<Engine>& engines) override {
    auto l = std::make_unique<PlaywrightLaunches>(conn_, engines);
    // Every driver launch goes out first so they run side by side; the
    // WebKitGTK start, ours, runs on a thread of its own beside them.
    for (size_t i = 0; i < engines.size(); ++i) {
      if (UsesWebKitGTK(engines[i])) {
        l->webkit[i] = std::async(std::launch::async, LaunchWebKit);
        continue;
      }
      std::string method = "launch";
      json params = LaunchParams(engines[i]);
      if (engines[i] == Engine::kFirefox) {
        l->kept = kept_ = SeedFirefox();
        if (kept_) {
          method = "launchPersistentContext";
          params["userDataDir"] = kept_->profile;
        }
      }
      base::Result<int> id = conn_->Send(TypeGuid(engines[i]), method, params, kDefaultTimeoutMs);
      if (id.ok()) {
        l->ids[i] = id.value;
      } else {
        l->failed[i] = id.status;
      }
    }
    return l;
  }

  void KeepStartCaches(double timeout_ms) override {
    if (!kept_ || kept_->browser.empty() || !kept_->cache.WantsKeeping(kept_->profile)) return;
    // Firefox writes its caches as it shuts down.
    if (!conn_->Call(kept_->browser, "close", json::object(), timeout_ms).ok()) return;
    // A cache that cannot be kept costs the next run its warm start only.
    (void)kept_->cache.Keep(kept_->profile);
  }

 private:
  // The kept Firefox of this run, its profile seeded; null when the run
  // keeps nothing, or when its profile cannot be made (it then starts as
  // without the cache).
  static std::shared_ptr<KeptFirefox> SeedFirefox() {
    const std::optional<std::string> cache = StartCacheDirectory();
    if (!cache) return nullptr;
    base::Result<const RunDirectory*> dir = RunDirectory::Get();
    if (!dir.ok()) return nullptr;  // the launch fails on it too
    auto k = std::make_shared<KeptFirefox>(
        KeptFirefox{FirefoxStartCache(*cache), dir.value->path() + "/firefox-profile", ""});
    if (!k->cache.Seed(k->profile).ok()) return nullptr;
    return k;
  }

  std::string TypeGuid(Engine e) const {
    return GuidOf(playwright_.value(EngineName(e), json()));
  }

  // Playwright's own build of `e`, if it is installed.
  bool HasOwnBuild(Engine e) const {
    std::shared_ptr<RemoteObject> t = conn_->Find(TypeGuid(e));
    if (!t) return false;
    const std::string path = t->initializer.value("executablePath", "");
    return IsExecutableFile(path);
  }

  bool UsesWebKitGTK(Engine e) const { return e == Engine::kWebKit && !HasOwnBuild(e); }

  static base::Result<std::unique_ptr<Browser>> LaunchWebKit() {
#ifdef BROWSER_HAVE_WEBKITGTK
    return LaunchWebKitGTK();
#else
    return base::Status::Error("webkit: this build has no WebKitGTK support");
#endif
  }

  static json LaunchParams(Engine e) {
    json p = json::object();
    switch (e) {
      case Engine::kChromium: {
        std::string exe = base::Env("CHROMIUM_PATH");
        if (exe.empty()) exe = FirstOnPath({"chromium"});
        if (!exe.empty()) p["executablePath"] = exe;
        // Playwright turns the sandbox off unless asked; keep it for
        // everyone but root, for whom Chromium refuses to start with it.
        p["chromiumSandbox"] = geteuid() != 0;
        break;
      }
      case Engine::kFirefox: {
        std::string exe = base::Env("FIREFOX_PATH");
        if (exe.empty()) exe = FirstOnPath({"firefox-esr", "firefox"});
        if (!exe.empty()) {
          p["channel"] = "moz-firefox";
          p["executablePath"] = exe;
        }
        // Playwright sends no touch emulation to Firefox over BiDi; the
        // browser's own touch support, switched on for all its pages: touch
        // events, touch points, and a coarse primary pointer without hover
        // (so CSS media queries answer as on a phone, not only matchMedia).
        // A crawl reads one page: one content process and no helper
        // processes start sooner and cost less CPU (measured with
        // bench/whole_run); the switches for background network work tried
        // beside these paid nothing and are left alone. Add-ons only from
        // the profile, which has none: Firefox's built-in ones (form
        // autofill, picture-in-picture, the new-tab page, search detection,
        // IP protection, site interventions, none of which lists a site
        // read here, and the browser theme) cost about a second of CPU and
        // half a second of launch, in a process of their own.
        p["firefoxUserPrefs"] = {{"dom.w3c_touch_events.enabled", 1},
                                 {"dom.w3c_touch_events.legacy_apis.enabled", true},
                                 {"dom.maxtouchpoints.testing.value", 5},
                                 {"ui.primaryPointerCapabilities", 1},
                                 {"ui.allPointerCapabilities", 1},
                                 {"dom.ipc.processCount", 1},
                                 {"dom.ipc.processPrelaunch.enabled", false},
                                 {"fission.autostart", false},
                                 {"fission.webContentIsolationStrategy", 0},
                                 {"media.rdd-process.enabled", false},
                                 {"media.utility-process.enabled", false},
                                 {"network.process.enabled", false},
                                 {"extensions.enabledScopes", 1}};
        break;
      }
      case Engine::kWebKit:
        break;
    }
    return p;
  }

  std::shared_ptr<Connection> conn_;
  json playwright_;
  std::shared_ptr<KeptFirefox> kept_;
};

}  // namespace

base::Result<std::unique_ptr<Driver>> StartDriver(const Transport::Options& options) {
  base::Result<std::unique_ptr<Transport>> t = Transport::Start(options);
  if (!t.ok()) return t.status;
  auto conn = std::make_shared<Connection>(std::move(t.value));
  base::Result<json> pw = conn->Initialize();
  if (!pw.ok()) {
    conn->transport().Shutdown();
    return base::Status::Error("starting playwright driver: " + pw.status.message(),
                               pw.status.kind());
  }
  base::MarkPhase("driver_ready");
  return std::unique_ptr<Driver>(std::make_unique<PlaywrightDriver>(conn, pw.value));
}

base::Result<std::unique_ptr<Driver>> Driver::Start(bool verbose) {
  Transport::Options options;
  options.verbose = verbose;
  return StartDriver(options);
}

}  // namespace browser
