// The page operations on real browsers, one table of cases run on every
// engine, against pages served on loopback.
#include "browser/browser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testutil/browsers.h"
#include "testutil/testutil.h"

namespace browser {
namespace {

using Kind = base::Status::Kind;

constexpr char kUserAgent[] =
    "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like "
    "Gecko) Chrome/120.0.0.0 Mobile Safari/537.36 crawlertest";

PageOptions MobileOptions() {
  PageOptions o;
  o.user_agent = kUserAgent;
  o.has_touch = true;
  o.viewport_width = o.screen_width = 412;
  o.viewport_height = o.screen_height = 915;
  return o;
}

// One driver and one browser per engine for the whole test process (ctest
// runs each case in a process of its own, so only the engine in use starts).
// Shared by the cases of one process and ended by the global tear-down,
// before static destruction: a request arriving while the HTTP library's
// own statics are destroyed would touch freed memory.
std::unique_ptr<BrowserSide> side;
std::unique_ptr<Launcher> driver;
std::map<Engine, std::unique_ptr<Browser>> browsers;
std::unique_ptr<testutil::HttpServer> server;

testutil::HttpServer& Server();

Browser* BrowserFor(Engine e) {
  // Serving before the browsers start, whose private network reaches the
  // server as the run's page.
  Server();
  if (!driver) {
    side = testutil::MakeBrowserSide({Server().url("/")});
    base::Result<std::unique_ptr<Launcher>> d = Launcher::Start(*side);
    EXPECT_TRUE(d.ok()) << d.status.message();
    driver = std::move(d.value);
  }
  if (!driver) return nullptr;
  auto it = browsers.find(e);
  if (it != browsers.end()) return it->second.get();
  base::Result<std::unique_ptr<Browser>> b = driver->Launch(e);
  EXPECT_TRUE(b.ok()) << EngineName(e) << ": " << b.status.message();
  if (b.ok()) {
    EXPECT_EQ(b.value->engine(), e);
  }
  return (browsers[e] = std::move(b.value)).get();
}

// One server per process too: stopping one waits out the keep-alive
// connections a browser leaves open.
testutil::HttpServer& Server() {
  if (!server) {
    server = std::make_unique<testutil::HttpServer>(testutil::SourceDir() +
                                                    "/browser/testdata");
  }
  return *server;
}

class SharedTearDown : public ::testing::Environment {
 public:
  void TearDown() override {
    browsers.clear();
    driver.reset();
    side.reset();
    server.reset();
  }
};
::testing::Environment* const shared_tear_down =
    ::testing::AddGlobalTestEnvironment(new SharedTearDown);

class PageTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
#ifndef BROWSER_HAVE_WEBKITGTK
    if (GetParam() == Engine::kWebKit) GTEST_SKIP() << "built without WebKitGTK";
#endif
    server_ = &Server();
    Browser* b = BrowserFor(GetParam());
    ASSERT_NE(b, nullptr);
    base::Result<std::unique_ptr<Page>> p = b->NewPage(MobileOptions());
    ASSERT_TRUE(p.ok()) << p.status.message();
    page_ = std::move(p.value);
  }

  void Open(const std::string& path) {
    base::Status s = page_->Goto(server_->url(path), 30000);
    ASSERT_TRUE(s.ok()) << s.message();
  }

  testutil::HttpServer* server_ = nullptr;
  std::unique_ptr<Page> page_;
};

TEST_P(PageTest, NavigateAndLoadState) {
  Open("/ops.html");
  EXPECT_TRUE(page_->WaitForLoadState().ok());
  EXPECT_GE(server_->hits("/ops.html"), 1);
}

TEST_P(PageTest, NavigateFailures) {
  // A server that takes the request and never answers.
  server_->Hang("/hang");
  base::Status s = page_->Goto(server_->url("/hang"), 2000);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(s.Is(Kind::kTimeout)) << s.message();
  EXPECT_NE(s.message().find("2000ms"), std::string::npos) << s.message();

  // Nothing listens on a fresh port (on a fresh page: WebKitGTK's stays
  // busy with the hung load).
  base::Result<std::unique_ptr<Page>> fresh = BrowserFor(GetParam())->NewPage({});
  ASSERT_TRUE(fresh.ok()) << fresh.status.message();
  const int port = testutil::FreePort();
  s = fresh.value->Goto("http://127.0.0.1:" + std::to_string(port) + "/", 10000);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.Is(Kind::kTimeout)) << s.message();
  EXPECT_FALSE(s.message().empty());
}

TEST_P(PageTest, WaitFor) {
  Open("/ops.html");
  // Appears half a second after load.
  EXPECT_TRUE(page_->Locate("#late").WaitFor({2000.0, "visible"}).ok());
  EXPECT_TRUE(page_->Locate("#btn").WaitFor().ok());  // no options
  base::Status s = page_->Locate("#ghost").WaitFor({1000.0, "visible"});
  EXPECT_TRUE(s.Is(Kind::kTimeout)) << s.message();
  EXPECT_NE(s.message().find("Timeout 1000ms exceeded."), std::string::npos)
      << s.message();
  s = page_->Locate("#nowhere").WaitFor({1000.0, ""});
  EXPECT_TRUE(s.Is(Kind::kTimeout)) << s.message();
}

// A wait is not strict: it returns once one of any number of matches is in
// the state asked ("hidden": none is visible).
TEST_P(PageTest, WaitForAnyOfManyMatches) {
  Open("/ops.html");
  struct Case {
    const char* selector;
    const char* state;
    bool ok;
  } cases[] = {
      {".pair", "visible", true},  // the second one, half a second after load
      {".twice", "visible", true},    {".twice", "attached", true},
      {".twice", "hidden", false},    {".twice", "detached", false},
      {"#ghost", "hidden", true},     {"#rates li", "visible", true},
  };
  for (const Case& c : cases) {
    base::Status s = page_->Locate(c.selector).WaitFor({2000.0, c.state});
    EXPECT_EQ(s.ok(), c.ok) << c.selector << " " << c.state << ": " << s.message();
    if (!c.ok) {
      EXPECT_TRUE(s.Is(Kind::kTimeout)) << c.selector << " " << c.state << ": " << s.message();
    }
  }
  // Other operations stay strict.
  EXPECT_FALSE(page_->Locate(".pair").TextContent().ok());
}

// An element without inner text of its own (SVG) reads as "".
TEST_P(PageTest, AllInnerTextsOfAnSvgElement) {
  Open("/ops.html");
  base::Result<std::vector<std::string>> texts = page_->Locate("#cells svg").AllInnerTexts();
  ASSERT_TRUE(texts.ok()) << texts.status.message();
  EXPECT_EQ(texts.value, (std::vector<std::string>{""}));
  texts = page_->Locate("#cells td").AllInnerTexts();
  ASSERT_TRUE(texts.ok()) << texts.status.message();
  ASSERT_EQ(texts.value.size(), 2u);
  EXPECT_EQ(texts.value[0], "58.10");
}

TEST_P(PageTest, ContentScreenshotAndUrl) {
  Open("/ops.html");
  ASSERT_TRUE(page_->Locate("#late").WaitFor({2000.0, "visible"}).ok());
  base::Result<std::string> html = page_->Content(10000);
  ASSERT_TRUE(html.ok()) << html.status.message();
  EXPECT_NE(html.value.find("<title>ops</title>"), std::string::npos) << html.value;
  EXPECT_NE(html.value.find("late arrival"), std::string::npos);  // as rendered now
  base::Result<std::string> png = page_->Screenshot(10000);
  ASSERT_TRUE(png.ok()) << png.status.message();
  EXPECT_EQ(png.value.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_GT(png.value.size(), 100u);
  base::Result<std::string> url = page_->Url(10000);
  ASSERT_TRUE(url.ok()) << url.status.message();
  EXPECT_EQ(url.value, server_->url("/ops.html"));

  ASSERT_TRUE(page_->Close().ok());
  EXPECT_FALSE(page_->Content(1000).ok());
  EXPECT_FALSE(page_->Screenshot(1000).ok());
  EXPECT_FALSE(page_->Url(1000).ok());
}

// A dialog left open, or a script that never yields: each look at the page
// comes back, with its answer or an error.
TEST_P(PageTest, ContentScreenshotAndUrlOnHostilePages) {
  server_->Handle("/alert.html", [](const testutil::HttpServer::Request&) {
    return testutil::HttpServer::Response{
        200, "<p>x</p><script>addEventListener('load', () => setTimeout(() => alert('open'), 0))</script>"};
  });
  server_->Handle("/spin.html", [](const testutil::HttpServer::Request&) {
    return testutil::HttpServer::Response{
        200, "<p>x</p><script>addEventListener('load', () => setTimeout(() => { for (;;) {} }, 0))</script>"};
  });
  for (const char* path : {"/alert.html", "/spin.html"}) {
    base::Result<std::unique_ptr<Page>> p = BrowserFor(GetParam())->NewPage(MobileOptions());
    ASSERT_TRUE(p.ok()) << p.status.message();
    (void)p.value->Goto(server_->url(path), 10000);
    for (auto look : {&Page::Content, &Page::Screenshot, &Page::Url}) {
      base::Result<std::string> r = (p.value.get()->*look)(3000);
      EXPECT_TRUE(r.ok() ? !r.value.empty() : !r.status.message().empty()) << path;
    }
    (void)p.value->Close();
  }
}

TEST_P(PageTest, ClickAndInput) {
  Open("/ops.html");
  ASSERT_TRUE(page_->Locate("#btn").Click().ok());
  EXPECT_EQ(page_->Locate("#out").TextContent().value, "clicked");
  base::Result<std::string> v = page_->Locate("#amount").InputValue();
  ASSERT_TRUE(v.ok()) << v.status.message();
  EXPECT_EQ(v.value, "58.25");
}

TEST_P(PageTest, TextContentAgainstInnerText) {
  Open("/ops.html");
  const Locator mixed = page_->Locate("#mixed");
  base::Result<std::string> text = mixed.TextContent();
  base::Result<std::string> inner = mixed.InnerText();
  ASSERT_TRUE(text.ok()) << text.status.message();
  ASSERT_TRUE(inner.ok()) << inner.status.message();
  EXPECT_EQ(text.value, "Tasa ocultadólar");  // hidden text, source case
  EXPECT_EQ(inner.value, "Tasa DÓLAR");        // as rendered
}

TEST_P(PageTest, ManyMatches) {
  Open("/ops.html");
  const Locator items = page_->Locate("#rates").Locate("li");
  EXPECT_EQ(items.selector(), "#rates >> li");
  base::Result<int> n = items.Count();
  ASSERT_TRUE(n.ok()) << n.status.message();
  EXPECT_EQ(n.value, 3);

  base::Result<std::vector<Locator>> all = items.All();
  ASSERT_TRUE(all.ok()) << all.status.message();
  ASSERT_EQ(all.value.size(), 3u);
  EXPECT_EQ(all.value[1].TextContent().value, "venta 59.40");
  EXPECT_EQ(all.value[1].InnerText().value, "VENTA 59.40");

  base::Result<std::vector<std::string>> texts = items.AllTextContents();
  ASSERT_TRUE(texts.ok()) << texts.status.message();
  EXPECT_EQ(texts.value,
            (std::vector<std::string>{"compra 58.10", "venta 59.40", "euro x63.00"}));
  base::Result<std::vector<std::string>> inners = items.AllInnerTexts();
  ASSERT_TRUE(inners.ok()) << inners.status.message();
  EXPECT_EQ(inners.value,
            (std::vector<std::string>{"compra 58.10", "VENTA 59.40", "euro 63.00"}));

  // No match is no error for the counting operations.
  const Locator none = page_->Locate("#rates >> td");
  EXPECT_EQ(none.Count().value, 0);
  EXPECT_TRUE(none.All().ok());
  EXPECT_TRUE(none.All().value.empty());
  EXPECT_TRUE(none.AllTextContents().value.empty());
}

TEST_P(PageTest, FailureGivesEmptyResult) {
  Open("/ops.html");
  // Two matches: strict operations refuse at once.
  base::Result<std::string> t = page_->Locate(".twice").TextContent();
  EXPECT_FALSE(t.ok());
  EXPECT_EQ(t.value, "");
  EXPECT_NE(t.status.message().find("strict mode violation"), std::string::npos)
      << t.status.message();
  base::Result<std::string> v = page_->Locate("#mixed").InputValue();  // not an input
  EXPECT_FALSE(v.ok());
  EXPECT_EQ(v.value, "");
}

TEST_P(PageTest, Close) {
  Open("/ops.html");
  ASSERT_TRUE(page_->Close().ok());
  EXPECT_TRUE(page_->Close().ok());  // once more is harmless
  const Locator out = page_->Locate("#out");
  base::Result<std::string> t = out.TextContent();
  EXPECT_FALSE(t.ok());
  EXPECT_EQ(t.value, "");
  base::Result<int> n = out.Count();
  EXPECT_FALSE(n.ok());
  EXPECT_EQ(n.value, 0);
  EXPECT_FALSE(out.AllInnerTexts().ok());
  EXPECT_FALSE(page_->Goto(server_->url("/ops.html"), 5000).ok());
  EXPECT_FALSE(page_->WaitForLoadState().ok());
}

// The page's own first script sees a touch phone on every engine, and so do
// its frames (WebKitGTK: see the engine limits in webkit.h).
TEST_P(PageTest, OptionsSeenFromInside) {
  Open("/options.html");
  ASSERT_TRUE(page_->Locate("#framed").WaitFor({10000.0, "attached"}).ok());
  EXPECT_EQ(page_->Locate("#ua").TextContent().value, kUserAgent);
  EXPECT_EQ(page_->Locate("#screen").TextContent().value, "412");
  const bool webkit = GetParam() == Engine::kWebKit;
  // GTK's narrowest window.
  EXPECT_EQ(page_->Locate("#inner").TextContent().value, webkit ? "447" : "412");
  const std::string touch =
      R"({"touchPoints":true,"ontouchstart":true,"touchEvent":true,"coarse":true,"noHover":true})";
  EXPECT_EQ(page_->Locate("#probe").TextContent().value, touch);
  // CSS media queries as well where the touch is the engine's own
  // (WebKitGTK's comes from a script, which only matchMedia answers).
  EXPECT_EQ(page_->Locate("#css").WaitFor({1000.0, "visible"}).ok(), !webkit);
  EXPECT_EQ(page_->Locate("#framed").TextContent().value, "true");
}

// What a test asks the laid-out page; and a page whose own scripts are off
// (Chromium's can be) still answers, showing what they would have done.
TEST_P(PageTest, EvaluateWithTheScriptsOnAndOff) {
  server_->Handle("/titled", [](const auto&) {
    return testutil::HttpServer::Response{
        200, "<title>static</title><script>document.title = 'scripted'</script><p>x</p>"};
  });
  Open("/titled");
  base::Result<std::string> r = page_->Evaluate("return [document.title, innerWidth > 0];", 5000);
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.value, R"(["scripted",true])");
  r = page_->Evaluate("return undefined;", 5000);
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.value, "");
  EXPECT_FALSE(page_->Evaluate("throw new Error('no');", 5000).ok());
  if (GetParam() != Engine::kChromium) return;  // their scripts always run
  PageOptions off = MobileOptions();
  off.scripts = false;
  base::Result<std::unique_ptr<Page>> quiet = BrowserFor(GetParam())->NewPage(off);
  ASSERT_TRUE(quiet.ok()) << quiet.status.message();
  ASSERT_TRUE(quiet.value->Goto(server_->url("/titled"), 30000).ok());
  r = quiet.value->Evaluate("return document.title;", 5000);
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.value, R"("static")");
}

TEST_P(PageTest, PagesAreSeparate) {
  Open("/ops.html");
  base::Result<std::unique_ptr<Page>> other = BrowserFor(GetParam())->NewPage({});
  ASSERT_TRUE(other.ok()) << other.status.message();
  ASSERT_TRUE(page_->Locate("#btn").Click().ok());
  ASSERT_TRUE(other.value->Goto(server_->url("/ops.html"), 30000).ok());
  EXPECT_EQ(other.value->Locate("#out").TextContent().value, "idle");
  EXPECT_EQ(page_->Locate("#out").TextContent().value, "clicked");
  ASSERT_TRUE(other.value->Close().ok());
  // Closing one leaves the other alone.
  EXPECT_EQ(page_->Locate("#out").TextContent().value, "clicked");
}

// A page that keeps opening alerts while it closes: the driver dismisses
// each alert as it comes, and on Chromium one of those dismissals can land
// on a page already gone. The driver lives on, and so does the browser.
TEST_P(PageTest, AlertsWhileClosingLeaveTheDriverWell) {
  if (GetParam() != Engine::kChromium) GTEST_SKIP() << "a race of the driver's Chromium side";
  std::mt19937 random(7);
  for (int i = 0; i < 30; ++i) {
    base::Result<std::unique_ptr<Page>> p = BrowserFor(GetParam())->NewPage({});
    ASSERT_TRUE(p.ok()) << i << ": " << p.status.message();
    // Its outcome does not matter: an alert may come before the load.
    (void)p.value->Goto(server_->url("/alerts.html"), 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    (void)p.value->Close();
  }
  Open("/ops.html");
  EXPECT_EQ(page_->Locate("#out").TextContent().value, "idle");
}

INSTANTIATE_TEST_SUITE_P(Engines, PageTest,
                         ::testing::Values(Engine::kChromium, Engine::kFirefox,
                                           Engine::kWebKit),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

// The one case that spends the whole default timeout: an element that never
// comes, read without a timeout of its own.
TEST(MissingElement, DefaultTimeoutThenEmpty) {
  testutil::HttpServer& server = Server();
  Browser* b = BrowserFor(Engine::kChromium);
  ASSERT_NE(b, nullptr);
  base::Result<std::unique_ptr<Page>> p = b->NewPage(MobileOptions());
  ASSERT_TRUE(p.ok()) << p.status.message();
  ASSERT_TRUE(p.value->Goto(server.url("/ops.html"), 30000).ok());
  base::Result<std::string> t = p.value->Locate("#nowhere").InnerText();
  EXPECT_TRUE(t.status.Is(Kind::kTimeout)) << t.status.message();
  EXPECT_NE(t.status.message().find("Timeout 30000ms exceeded."), std::string::npos)
      << t.status.message();
  EXPECT_EQ(t.value, "");
}

// A test's page whose waits are scaled down waits that share of each: the
// default timeout and a timeout given alike.
TEST(MissingElement, ScaledWaitsOfATestsPage) {
  testutil::HttpServer& server = Server();
  Browser* b = BrowserFor(Engine::kChromium);
  ASSERT_NE(b, nullptr);
  base::Result<std::unique_ptr<Page>> p = b->NewPage(MobileOptions());
  ASSERT_TRUE(p.ok()) << p.status.message();
  p.value->ScaleWaits(0.05);
  ASSERT_TRUE(p.value->Goto(server.url("/ops.html"), 30000).ok());
  const Locator nowhere = p.value->Locate("#nowhere");
  struct Case {
    const char* name;
    base::Status status;
    const char* timeout;
  } cases[] = {
      {"default", nowhere.TextContent().status, "Timeout 1500ms exceeded."},
      {"given", nowhere.WaitFor({.timeout_ms = 20000, .state = ""}), "Timeout 1000ms exceeded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.status.Is(Kind::kTimeout)) << c.status.message();
    EXPECT_NE(c.status.message().find(c.timeout), std::string::npos) << c.status.message();
  }
}

}  // namespace
}  // namespace browser
