// Snapshots taken on all three engines, through the reader page's hook, on
// plain and hostile pages served on loopback. The crawler itself reads on
// Chromium and Firefox only; this is where WebKit's snapshot is shown.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "helpers/page.h"
#include "snapshot/snapshot.h"
#include "browser/watched.h"
#include "testutil/browsers.h"
#include "testutil/testutil.h"

namespace snapshot {
namespace {

constexpr char kMarker[] = "<p id=\"marker\">the figures were here</p>";

std::string Page(const std::string& extra) {
  return std::string("<!doctype html><html><head><title>rates</title></head><body>") +
         kMarker + extra + "</body></html>";
}

class SnapshotEnginesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before the browsers: their private network forwards the loopback
    // ports that listen when they start.
    server_ = new testutil::HttpServer;
    const std::vector<browser::Engine> engines = {
        browser::Engine::kChromium, browser::Engine::kFirefox, browser::Engine::kWebKit};
    launched_ = new testutil::Browsers(engines, {server_->url("/")});
    for (browser::Engine e : engines) browsers_.push_back(&launched_->Get(e));
  }
  static void TearDownTestSuite() {
    browsers_.clear();
    delete launched_;
    launched_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  static testutil::HttpServer* server_;
  static testutil::Browsers* launched_;
  static std::vector<browser::Browser*> browsers_;
};

testutil::HttpServer* SnapshotEnginesTest::server_ = nullptr;
testutil::Browsers* SnapshotEnginesTest::launched_ = nullptr;
std::vector<browser::Browser*> SnapshotEnginesTest::browsers_;

struct Case {
  const char* name;
  std::string body;
  bool whole;  // the page gives its content and its screenshot
};

TEST_F(SnapshotEnginesTest, EveryEngineOnPlainAndHostilePages) {
  testutil::HttpServer& server = *server_;
  server.Hang("/never");
  // Chromium asks for the icon after the load; its 404 would be a console
  // error of every page, seen or not depending on how fast the snapshot is.
  server.Handle("/favicon.ico", [](const auto&) { return testutil::HttpServer::Response{204, ""}; });
  const Case cases[] = {
      {"plain", Page(""), true},
      {"ten megabytes of HTML", Page("<div hidden>" + std::string(10 << 20, 'x') + "</div>"), true},
      {"navigates away to a page that never answers",
       Page("<script>addEventListener('load', function () {"
            " setTimeout(function () { location.replace('/never'); }, 0); });</script>"),
       false},
      // One alert: Playwright's Firefox side loses its driver when a dialog
      // opens while the page closes, which a repeating alert makes likely.
      {"an alert left open",
       Page("<script>addEventListener('load', function () {"
            " setTimeout(function () { alert('left open'); }, 0); });</script>"),
       false},
      {"still loading", Page("<img src=\"/never\">"), false},
      {"a script that spins forever",
       Page("<script>addEventListener('load', function () {"
            " setTimeout(function () { for (;;) {} }, 0); });</script>"),
       false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    server.Handle("/page" + std::to_string(i), [body = cases[i].body](const auto&) {
      return testutil::HttpServer::Response{200, body};
    });
  }
  for (browser::Browser* b : browsers_) {
    const std::string engine = browser::EngineName(b->engine());
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(engine + ": " + c.name);
      testutil::TempDir dir;
      std::vector<std::string> lines;
      const base::Logger log([&](std::string_view l) { lines.emplace_back(l); });
      Recorder recorder({dir.path(), 20}, "inf", log);
      browser::WatchedBrowser recorded(
          *b, [&](browser::Page& page, const base::Status& err) { recorder.Capture(page, err); },
          /*keeps_pages=*/true);
      const base::Logger attempt = recorder.Begin(b->engine(), log);
      const base::Status st = helpers::WithMobilePage(recorded, attempt, [&](browser::Page& page) {
        // A page still loading costs the short timeout and fails the attempt.
        base::Status s = page.Goto(server.url("/page" + std::to_string(i)), c.whole ? 60000 : 3000);
        attempt.Warn("read", {{"step", "after goto"}});
        if (!s.ok()) return s;
        return base::Status::Error("inf: the figures are gone");
      });
      ASSERT_FALSE(st.ok());
      std::string all;
      for (const std::string& l : lines) all += l;
      ASSERT_EQ(lines.size(), 2u) << all;  // the attempt's line, then the snapshot's
      const nlohmann::json line = nlohmann::json::parse(lines[1]);
      const std::string path = line.value("path", "");
      ASSERT_NE(path, "") << lines[1];
      const nlohmann::json s = nlohmann::json::parse(testutil::ReadFile(path));
      EXPECT_EQ(s["engine"], engine);
      EXPECT_EQ(s["attempt"], "first");
      EXPECT_EQ(s["error"], st.message());
      ASSERT_EQ(s["log"].size(), 1u);
      EXPECT_EQ(s["log"][0]["step"], "after goto");
      EXPECT_EQ(s["run"], recorder.run());
      EXPECT_EQ(s["requested_url"], server.url("/page" + std::to_string(i)));
      EXPECT_EQ(s["viewport"], nlohmann::json({{"width", 412}, {"height", 915}}));
      EXPECT_TRUE(s["user_agent"].is_string());
      if (b->engine() == browser::Engine::kWebKit) {
        for (const char* part : {"status", "console_errors", "failed_requests"}) {
          EXPECT_TRUE(s["unknown"][part].is_string()) << part << s["unknown"];
        }
      }
      if (c.whole) {
        EXPECT_EQ(s["final_url"], server.url("/page" + std::to_string(i)));
        if (b->engine() != browser::Engine::kWebKit) {
          EXPECT_EQ(s["status"], 200);
          EXPECT_EQ(s["console_errors"], nlohmann::json::array());
          EXPECT_EQ(s["failed_requests"], nlohmann::json::array());
        }
        ASSERT_TRUE(s["files"]["html"].is_string()) << s["notes"];
        const std::string html = testutil::ReadFile(dir.File("inf/" + s["files"]["html"].get<std::string>()));
        EXPECT_NE(html.find("the figures were here"), std::string::npos);
        EXPECT_GT(html.size(), i == 1 ? size_t{10} << 20 : 0);
        if (s["files"]["png"].is_string()) {
          EXPECT_EQ(line["msg"], "snapshot saved") << lines[1];
          const std::string png = testutil::ReadFile(dir.File("inf/" + s["files"]["png"].get<std::string>()));
          EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        } else {
          // A slow build can spend the whole budget on a large page's
          // source; the screenshot is then left out, and said to be.
          EXPECT_EQ(line["msg"], "snapshot failed");
          EXPECT_EQ(s["notes"], nlohmann::json::array(
                                    {"screenshot not taken: snapshot: no time left of 5000 ms"}));
        }
      } else {
        // Whatever the page withheld is said, in the line and in the JSON.
        const bool saved = line["msg"] == "snapshot saved";
        EXPECT_EQ(saved, s["notes"].empty()) << lines[1] << s["notes"];
      }
    }
    // The browser is still good for the next reading.
    const base::Status next = helpers::WithMobilePage(*b, base::Logger([](std::string_view) {}),
                                                      [&](browser::Page& page) {
      base::Status s = page.Goto(server.url("/page0"), 30000);
      if (!s.ok()) return s;
      return page.Locate("#marker").TextContent().status;
    });
    EXPECT_TRUE(next.ok()) << engine << ": " << next.message();
  }
}

// A read that succeeded: with records, its page becomes the task's last
// good one, silently; without, it is a snapshot of its own.
TEST_F(SnapshotEnginesTest, SucceededReads) {
  testutil::HttpServer& server = *server_;
  server.Handle("/good", [](const auto&) {
    return testutil::HttpServer::Response{200, Page("<p>good figures</p>"), "text/html", {}};
  });
  server.Handle("/bare", [](const auto&) {
    return testutil::HttpServer::Response{200, Page("<table id=\"Dolar\"></table>"), "text/html", {}};
  });
  for (browser::Browser* b : browsers_) {
    const std::string engine = browser::EngineName(b->engine());
    SCOPED_TRACE(engine);
    testutil::TempDir dir;
    std::vector<std::string> lines;
    const base::Logger log([&](std::string_view l) { lines.emplace_back(l); });
    Recorder recorder({dir.path(), 20}, "inf", log);
    for (const auto& [path, records] : {std::pair{"/good", 60}, {"/bare", 0}}) {
      browser::WatchedBrowser recorded(
          *b, [&](browser::Page&, const base::Status&) { ADD_FAILURE() << "no read fails"; },
          /*keeps_pages=*/true,
          [&, records = records](browser::Page& page) { recorder.Succeeded(page, records); });
      const base::Logger attempt = recorder.Begin(b->engine(), log);
      const base::Status st = helpers::WithMobilePage(recorded, attempt, [&](browser::Page& page) {
        base::Status s = page.Goto(server.url(path), 30000);
        if (!s.ok()) return s;
        // What the general table does on a page without rows.
        (void)page.Locate("table#Dolar > tbody > tr").WaitFor({.timeout_ms = 200, .state = ""});
        return base::Status();
      });
      ASSERT_TRUE(st.ok()) << st.message();
    }
    ASSERT_EQ(lines.size(), 1u);  // the empty read's snapshot only
    const nlohmann::json line = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(line["msg"], "snapshot saved") << lines[0];
    const nlohmann::json s = nlohmann::json::parse(testutil::ReadFile(line.value("path", "")));
    EXPECT_EQ(s["outcome"], "empty");
    EXPECT_TRUE(s["error"].is_null());
    EXPECT_TRUE(s["step"].is_null());
    EXPECT_EQ(s["final_url"], server.url("/bare"));
    ASSERT_EQ(s["failed_steps"].size(), 1u) << s["failed_steps"];
    EXPECT_EQ(s["failed_steps"][0]["action"], "waitFor");
    EXPECT_EQ(s["failed_steps"][0]["selector"], "table#Dolar > tbody > tr");
    const std::string good = testutil::ReadFile(dir.File("inf/last-success.html"));
    EXPECT_NE(good.find("good figures"), std::string::npos) << good;
    EXPECT_EQ(testutil::ListDir(dir.File("inf")).size(), 4u);  // a snapshot and the good page
  }
}

}  // namespace
}  // namespace snapshot
