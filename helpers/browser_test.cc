// The browser set and the reader page on real browsers, against pages
// served on loopback.
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "helpers/run.h"
#include "helpers/page.h"
#include "testutil/browsers.h"
#include "testutil/testutil.h"

namespace helpers {
namespace {

// Checks the mobile page helper and the browser set against running engines. The page tests share
// one server and two browsers started once per suite; each test puts its own handler on /rates,
// which serves a fixed page and notes the User-Agent, so what the helper asked for can be compared
// with what arrived. The browser-set tests build their own side, break it through environment
// variables where a failure is wanted, and read the log as parsed JSON. Locators kept past the
// helper's return show whether the page was closed.
base::Logger StderrLogger() {
  return base::Logger(
      [](std::string_view l) { base::WriteOut(STDERR_FILENO, l); });
}

// Passes every page request on to a real browser and keeps the options.
class RecordingBrowser : public browser::Browser {
 public:
  explicit RecordingBrowser(browser::Browser& real) : real_(real) {}
  // engine and NewPage go to the real browser; other calls made on this object, such as
  // ReadSucceeded from WithMobilePage, run the base class version and do not reach real_.
  browser::Engine engine() const override { return real_.engine(); }
  base::Result<std::unique_ptr<browser::Page>> NewPage(
      const browser::PageOptions& o) override {
    options.push_back(o);
    return real_.NewPage(o);
  }
  std::vector<browser::PageOptions> options;

 private:
  browser::Browser& real_;
};

// The two divs stay hidden until a media query matches: width and height test the viewport,
// device-width and device-height the screen. Seeing both shown proves that each pair of 412 by 915
// options took effect by itself.
constexpr char kPage[] = R"(<!doctype html>
<html><head><style>
  .when { display: none; }
  @media (width: 412px) and (height: 915px) { #viewport { display: block; } }
  @media (device-width: 412px) and (device-height: 915px) { #screen { display: block; } }
</style></head>
<body><span id="rate">58.50</span>
<div class="when" id="viewport">viewport</div>
<div class="when" id="screen">screen</div></body></html>)";

class ReaderPageTest : public testing::Test {
 protected:
  // The two browsers the runner reads with, launched once for the suite.
  static void SetUpTestSuite() {
    // Serving before the browsers start, whose private network reaches the
    // server as the run's page.
    server_ = new testutil::HttpServer();
    browsers_ = new testutil::Browsers({browser::Engine::kChromium, browser::Engine::kFirefox},
                                       {server_->url("/")}, /*verbose=*/true);
    readers_ = {&browsers_->Get(browser::Engine::kChromium),
                &browsers_->Get(browser::Engine::kFirefox)};
  }
  static void TearDownTestSuite() {
    // Taken down in reverse of the setup: readers_ points into browsers_, so it is emptied first,
    // and the server goes last, after the browsers that load from it.
    readers_.clear();
    delete browsers_;
    browsers_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // The handler captures this fixture object, which lives for one test, while the server lives
    // for the suite; TearDown has to replace it.
    server_->Handle("/rates", [this](const testutil::HttpServer::Request& r) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = r.headers.find("User-Agent");
      agents_.push_back(it == r.headers.end() ? "" : it->second);
      return testutil::HttpServer::Response{200, kPage};
    });
  }

  std::vector<std::string> agents() {
    std::lock_guard<std::mutex> lock(mu_);
    return agents_;
  }

  static testutil::Browsers* browsers_;
  static std::vector<browser::Browser*> readers_;
  void TearDown() override {
    server_->Handle("/rates", [](const testutil::HttpServer::Request&) {
      return testutil::HttpServer::Response{404, ""};
    });
  }

  static testutil::HttpServer* server_;
  std::mutex mu_;
  std::vector<std::string> agents_;
};

testutil::Browsers* ReaderPageTest::browsers_ = nullptr;
testutil::HttpServer* ReaderPageTest::server_ = nullptr;
std::vector<browser::Browser*> ReaderPageTest::readers_;

// A locator that outlives its page fails once the page is closed.
void ExpectClosed(const browser::Locator& l) {
  EXPECT_FALSE(l.Count().ok()) << "page still open";
}

TEST_F(ReaderPageTest, MobilePageClosedAfterSuccess) {
  for (browser::Browser* b : readers_) {
    SCOPED_TRACE(browser::EngineName(b->engine()));
    RecordingBrowser rec(*b);
    std::vector<browser::Locator> kept;
    const base::Status st =
        WithMobilePage(rec, StderrLogger(), [&](browser::Page& page) {
          base::Status s = page.Goto(server_->url("/rates"), 30000);
          if (!s.ok()) return s;
          base::Result<std::string> rate = page.Locate("#rate").TextContent();
          // Only EXPECT fits in this lambda: an ASSERT macro returns without a value, and the
          // lambda must return a Status.
          EXPECT_EQ(rate.value, "58.50");
          for (const char* id : {"#viewport", "#screen"}) {
            EXPECT_TRUE(page.Locate(id).WaitFor({5000, "visible"}).ok()) << id;
          }
          kept.push_back(page.Locate("#rate"));
          return base::Status();
        });
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_EQ(rec.options.size(), 1u);
    const browser::PageOptions& o = rec.options[0];
    EXPECT_EQ(o.user_agent.rfind("Mozilla/5.0 (", 0), 0u) << o.user_agent;
    EXPECT_TRUE(o.has_touch);
    EXPECT_EQ(o.viewport_width, 412);
    EXPECT_EQ(o.viewport_height, 915);
    EXPECT_EQ(o.screen_width, 412);
    EXPECT_EQ(o.screen_height, 915);
    ASSERT_FALSE(agents().empty());
    // agents_ grows across both browsers in the loop, so the last entry is the one from this pass.
    EXPECT_EQ(agents().back(), o.user_agent);
    ASSERT_EQ(kept.size(), 1u);
    ExpectClosed(kept[0]);
  }
}

TEST_F(ReaderPageTest, MobilePageClosedAfterErrorAndException) {
  for (browser::Browser* b : readers_) {
    SCOPED_TRACE(browser::EngineName(b->engine()));
    std::vector<browser::Locator> kept;
    const base::Status st =
        WithMobilePage(*b, StderrLogger(), [&](browser::Page& page) {
          kept.push_back(page.Locate("#rate"));
          return base::Status::Error("no rate on the page",
                                     base::Status::Kind::kTimeout);
        });
    EXPECT_EQ(st.message(), "no rate on the page");
    EXPECT_TRUE(st.Is(base::Status::Kind::kTimeout));

    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not convert to the function type the helper takes.
    EXPECT_THROW(WithMobilePage(*b, StderrLogger(),
                                [&](browser::Page& page) -> base::Status {
                                  kept.push_back(page.Locate("#rate"));
                                  throw std::runtime_error("reader bug");
                                }),
                 std::runtime_error);
    // One locator from each way out; a count of two proves that both bodies ran before they
    // failed.
    ASSERT_EQ(kept.size(), 2u);
    ExpectClosed(kept[0]);
    ExpectClosed(kept[1]);
  }
}

// Sets environment variables for one scope, then puts back what was there.
class ScopedEnv {
 public:
  // Takes each old value before setting the new one. Name a variable once per list: with NODE set
  // to a and then b, the saved values are the original and a, and restoring in that order would
  // leave a.
  explicit ScopedEnv(const std::vector<std::pair<const char*, const char*>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k);
      // Copied into a string at once, since setenv may invalidate what getenv returned; nullopt
      // marks a variable that was not set, as opposed to one set to nothing.
      saved_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
      setenv(k, v, 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Log lines as JSON.
struct JSONCapture {
  std::vector<nlohmann::json> lines;
  // The logger holds a pointer to this object, so the capture must stay in place and outlive it. A
  // line that is not JSON makes parse throw.
  base::Logger logger() {
    return base::Logger([this](std::string_view l) { lines.push_back(nlohmann::json::parse(l)); });
  }
};

TEST(CreateBrowser, HoldsTheThreeEnginesInTheirPlaces) {
  JSONCapture cap;
  std::unique_ptr<browser::BrowserSide> side = testutil::MakeBrowserSide();
  base::Result<BrowserSet> set = CreateBrowser(cap.logger(), *side);
  ASSERT_TRUE(set.ok()) << set.status.message();
  ASSERT_TRUE(set.value.launcher && set.value.chrome && set.value.firefox && set.value.webkit);
  EXPECT_EQ(set.value.chrome->engine(), browser::Engine::kChromium);
  EXPECT_EQ(set.value.firefox->engine(), browser::Engine::kFirefox);
  EXPECT_EQ(set.value.webkit->engine(), browser::Engine::kWebKit);
  EXPECT_TRUE(cap.lines.empty());
}

// The first failure in launch order is the one logged and returned, as the
// kind that ends the run.
TEST(CreateBrowser, FirstFailureInOrderEndsTheRun) {
  // From the second row on, each row breaks one engine fewer: with all three bad Firefox is named,
  // with its override gone Chromium, then WebKit. That pins the reporting order, whichever launch
  // fails soonest.
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string msg;
    std::string needle;  // in the error text
    std::string engine;  // the error text's start: the engine that failed
  } cases[] = {
      {{{"NODE", "/nonexistent/node-x"}},
       "could not start automation driver",
       "/nonexistent/node-x",
       ""},
      {{{"FIREFOX_PATH", "/nonexistent/firefox-x"},
        {"CHROMIUM_PATH", "/nonexistent/chromium-x"},
        {"WEBKIT_WEBDRIVER", "/nonexistent/webdriver-x"}},
       "could not start browser",
       "/nonexistent/firefox-x",
       "firefox: "},
      {{{"CHROMIUM_PATH", "/nonexistent/chromium-x"},
        {"WEBKIT_WEBDRIVER", "/nonexistent/webdriver-x"}},
       "could not start browser",
       "/nonexistent/chromium-x",
       "chromium: "},
      {{{"WEBKIT_WEBDRIVER", "/nonexistent/webdriver-x"}},
       "could not start browser",
       "webdriver-x",
       "webkit: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needle);
    JSONCapture cap;
    base::Result<BrowserSet> set;
    std::unique_ptr<browser::BrowserSide> side;
    {
      // The overrides end with this block, before CreateBrowser runs, so the failure expected
      // below rests on what the side took from the environment while it was made.
      ScopedEnv env(c.env);
      side = testutil::MakeBrowserSide();
    }
    set = CreateBrowser(cap.logger(), *side);
    EXPECT_TRUE(set.status.Is(base::Status::Kind::kFatal)) << set.status.message();
    EXPECT_NE(set.status.message().find(c.needle), std::string::npos) << set.status.message();
    EXPECT_TRUE(set.status.message().starts_with(c.engine)) << set.status.message();
    // Exactly one line even when three engines are broken: later failures are not logged.
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0]["level"], "ERROR");
    EXPECT_EQ(cap.lines[0]["msg"], c.msg);
    EXPECT_EQ(cap.lines[0]["error"], set.status.message());

    // Given as soon as Chromium runs, the set shows the same failure by
    // AllUp at the latest, and what was logged meanwhile never shows.
    JSONCapture held_cap;
    base::LineHold hold(held_cap.logger().sink());
    base::Status held;
    {
      // Either outcome is allowed here: the failure may be known already, or come only from AllUp.
      // The inner scope ends the set before the captured lines are counted.
      base::Result<BrowserSet> early = CreateBrowser(hold.logger(), hold, *side);
      held = early.status;
      if (early.ok()) {
        hold.logger().Info("read meanwhile");
        held = early.value.AllUp();
        EXPECT_EQ(early.value.AllUp().message(), held.message()) << "AllUp changed its answer";
        hold.logger().Info("after the failure");
      }
    }
    EXPECT_TRUE(held.Is(base::Status::Kind::kFatal)) << held.message();
    EXPECT_NE(held.message().find(c.needle), std::string::npos) << held.message();
    // Neither Info line may show, the one before the failure or the one after it; only the error
    // passes the hold.
    ASSERT_EQ(held_cap.lines.size(), 1u);
    EXPECT_EQ(held_cap.lines[0]["msg"], c.msg);
    EXPECT_EQ(held_cap.lines[0]["error"], held.message());
  }
}

TEST(CreateBrowser, HeldLinesComeOutInOrderOnceTheSetRuns) {
  JSONCapture cap;
  base::LineHold hold(cap.logger().sink());
  std::unique_ptr<browser::BrowserSide> side = testutil::MakeBrowserSide();
  base::Result<BrowserSet> set = CreateBrowser(hold.logger(), hold, *side);
  ASSERT_TRUE(set.ok()) << set.status.message();
  hold.logger().Info("one");
  hold.logger().Info("two");
  // The late handles open pages once the set runs.
  base::Result<std::unique_ptr<browser::Page>> page =
      set.value.firefox->NewPage(browser::PageOptions{});
  ASSERT_TRUE(page.ok()) << page.status.message();
  EXPECT_TRUE(page.value->Close().ok());
  EXPECT_TRUE(set.value.AllUp().ok());
  // Sent after AllUp has confirmed the set, so it must land behind the two held lines, not ahead
  // of them.
  hold.logger().Info("three");
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_EQ(cap.lines[0]["msg"], "one");
  EXPECT_EQ(cap.lines[1]["msg"], "two");
  EXPECT_EQ(cap.lines[2]["msg"], "three");
}

}  // namespace
}  // namespace helpers
