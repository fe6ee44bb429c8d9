// The report page in a real Chromium, driven through the crawler's own
// browser layer: a page made by rate-report from a seeded store, served on
// loopback, compared with what the store holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "report/test_support.h"
#include "testutil/browsers.h"
#include "testutil/testutil.h"

namespace {

using report::testing::Change;

// Changes days apart, each in a pixel column of its own; names that HTML
// would misread, and one institution under two readers.
const std::vector<Change> kChanges = {
    {"banco popular", "bpd", 58.10, 59.20, "2024-02-01 12:00:00"},
    {"Banco \"A&B\" <Ñandú> 銀行", "inf", 57.95, 59.05, "2024-02-02 13:30:00"},
    {"banco popular", "bpd", 58.30, 59.40, "2024-02-03 12:00:00"},
    {"banreservas", "brd", 58.45, 59.15, "2024-02-04 09:15:00"},
    {"banco popular", "inf", 58.20, 59.30, "2024-02-05 12:00:00"},
    {"banco popular", "bpd", 58.25, 59.50, "2024-02-07 12:00:00"},
    {"Banco \"A&B\" <Ñandú> 銀行", "inf", 58.05, 59.00, "2024-02-09 16:45:00"},
    {"banco popular", "inf", 58.60, 59.25, "2024-02-11 12:00:00"},
    {"banco popular", "bpd", 58.35, 59.45, "2024-02-14 12:00:00"},
    {"Banco \"A&B\" <Ñandú> 銀行", "inf", 58.15, 59.10, "2024-02-16 08:00:00"},
};

class ReportInChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    report::testing::MakeStore(dir_->File("rates.db"), kChanges);
    testutil::ProcResult r = testutil::Run(
        {RATE_REPORT, "--since", "2024-02-01", "--until", "2024-02-16T12:00", "--out",
         dir_->File("report.html"), dir_->File("rates.db")},
        {{"TZ", "America/Santo_Domingo"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A page that does fetch and log, to show the checks below see both.
    testutil::WriteFile(dir_->File("noisy.html"),
                        "<!DOCTYPE html><html><body><img src=\"/pixel.png\">"
                        "<script>console.error('boom')</script></body></html>");
    server_ = new testutil::HttpServer(dir_->path());
    browsers_ = new testutil::Browsers({browser::Engine::kChromium}, {server_->url("/")});
    chromium_ = &browsers_->Get(browser::Engine::kChromium);
  }

  // Everything goes before static destruction, the server last.
  static void TearDownTestSuite() {
    chromium_ = nullptr;
    delete browsers_;
    delete server_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_NE(chromium_, nullptr);
    browser::PageOptions o;
    o.viewport_width = 1280;
    o.viewport_height = 900;
    base::Result<std::unique_ptr<browser::Page>> p = chromium_->NewPage(o);
    ASSERT_TRUE(p.ok()) << p.status.message();
    page_ = std::move(p.value);
  }

  void TearDown() override {
    if (page_) {
      EXPECT_TRUE(page_->Close().ok());
    }
  }

  std::string Text(const std::string& selector) {
    base::Result<std::string> t = page_->Locate(selector).TextContent();
    EXPECT_TRUE(t.ok()) << selector << ": " << t.status.message();
    return t.value;
  }

  int Count(const std::string& selector) {
    base::Result<int> n = page_->Locate(selector).Count();
    EXPECT_TRUE(n.ok()) << selector << ": " << n.status.message();
    return n.value;
  }

  static testutil::TempDir* dir_;
  static testutil::HttpServer* server_;
  static testutil::Browsers* browsers_;
  static browser::Browser* chromium_;
  std::unique_ptr<browser::Page> page_;
};

testutil::TempDir* ReportInChromium::dir_ = nullptr;
testutil::HttpServer* ReportInChromium::server_ = nullptr;
testutil::Browsers* ReportInChromium::browsers_ = nullptr;
browser::Browser* ReportInChromium::chromium_ = nullptr;

TEST_F(ReportInChromium, FetchesNothingAndLogsNoError) {
  struct Case {
    std::string path;
    std::vector<std::string> requests;
    bool console_error;
  } cases[] = {
      {"/report.html", {server_->url("/report.html")}, false},
      {"/noisy.html", {server_->url("/noisy.html"), server_->url("/pixel.png")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SetUp();
    ASSERT_TRUE(page_->Goto(server_->url(c.path), 30000).ok());
    base::Result<std::vector<std::string>> requests = page_->Requests();
    ASSERT_TRUE(requests.ok()) << requests.status.message();
    EXPECT_EQ(requests.value, c.requests);
    base::Result<std::vector<browser::ConsoleMessage>> console = page_->ConsoleMessages();
    ASSERT_TRUE(console.ok()) << console.status.message();
    bool error = false;
    for (const browser::ConsoleMessage& m : console.value) {
      error |= m.type == "error";
      if (!c.console_error) ADD_FAILURE() << m.type << ": " << m.text;
    }
    EXPECT_EQ(error, c.console_error);
    // Not even the browser's own asking for an icon (the clean page comes
    // first, so nothing else has asked yet).
    if (!c.console_error) {
      EXPECT_EQ(server_->hits("/favicon.ico"), 0);
    }
    EXPECT_TRUE(page_->Close().ok());
  }
}

// Series as the store holds them, in the page's order (name, then reader).
struct Expected {
  std::string name, parser;
  int changes;
  std::string buy, sell;  // the latest figures, as SQLite prints them
};

std::vector<Expected> FromStore(const std::string& path) {
  std::vector<Expected> out;
  for (const auto& row : testutil::Query(
           path,
           "SELECT i.name, h.parser, count(*), "
           " (SELECT compra FROM histories x JOIN institutions j ON x.name_id = j.id"
           "   WHERE j.name = i.name AND x.parser = h.parser ORDER BY x.parsed DESC LIMIT 1),"
           " (SELECT venta FROM histories x JOIN institutions j ON x.name_id = j.id"
           "   WHERE j.name = i.name AND x.parser = h.parser ORDER BY x.parsed DESC LIMIT 1)"
           " FROM histories h JOIN institutions i ON h.name_id = i.id"
           " GROUP BY i.name, h.parser ORDER BY i.name, h.parser")) {
    out.push_back({row[0], row[1], std::stoi(row[2]), row[3], row[4]});
  }
  return out;
}

TEST_F(ReportInChromium, ChartsAndTableMatchTheStore) {
  ASSERT_TRUE(page_->Goto(server_->url("/report.html"), 30000).ok());
  const std::vector<Expected> want = FromStore(dir_->File("rates.db"));
  ASSERT_EQ(want.size(), 4u);

  ASSERT_EQ(Count("figure.series"), static_cast<int>(want.size()));
  EXPECT_EQ(Count("figure.overview"), 1);
  // Every institution can be drawn over the market; two are by default.
  EXPECT_EQ(Count("figure.overview g.pick"), static_cast<int>(want.size()));
  EXPECT_EQ(Count("figure.overview g.pick:visible"), 2);
  ASSERT_EQ(Count("table.latest tbody tr"), static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    const Expected& e = want[i];
    SCOPED_TRACE(e.name + " " + e.parser);
    const std::string chart = "figure.series >> nth=" + std::to_string(i);
    EXPECT_EQ(Text(chart + " >> figcaption"), e.name + " " + e.parser);
    // One step, with its marker, per change in the store.
    EXPECT_EQ(Count(chart + " >> g.change"), e.changes);
    EXPECT_EQ(Count(chart + " >> g.changes"), 0);
    EXPECT_EQ(Count(chart + " >> svg[data-changes=\"" + std::to_string(e.changes) + "\"]"), 1);
    EXPECT_EQ(Count(chart + " >> path.line.buy"), 1);
    EXPECT_EQ(Count(chart + " >> path.line.sell"), 1);

    // The table is in order best buy first; each row names its chart.
    const std::string row = "table.latest tbody tr#row-" + std::to_string(i);
    EXPECT_EQ(Text(row + " >> td.name a"), e.name);
    EXPECT_EQ(Count(row + " >> td.name a[href=\"#chart-" + std::to_string(i) + "\"]"), 1);
    EXPECT_EQ(Count("figure.series#chart-" + std::to_string(i)), 1);
    EXPECT_EQ(Text(row + " >> td.source"), e.parser);
    EXPECT_EQ(std::strtod(Text(row + " >> td.buy data").c_str(), nullptr),
              std::strtod(e.buy.c_str(), nullptr));
    EXPECT_EQ(std::strtod(Text(row + " >> td.sell data").c_str(), nullptr),
              std::strtod(e.sell.c_str(), nullptr));
  }
  // At the window's end only Banco "A&B" changed within the day: the
  // others' figures (banco popular's buy of 58.60 the highest) are stale,
  // and the best buy and sell both its.
  EXPECT_EQ(Text("td.buy.best >> xpath=.. >> td.name a") + " " +
                Text("td.buy.best >> xpath=.. >> td.source"),
            "Banco \"A&B\" <Ñandú> 銀行 inf");
  EXPECT_EQ(Text("td.sell.best >> xpath=.. >> td.name a"), "Banco \"A&B\" <Ñandú> 銀行");
  EXPECT_EQ(Count("table.latest tr.stale"), 3);
  EXPECT_EQ(Text("table.latest tbody.offers tr >> nth=0 >> td.name a"), "Banco \"A&B\" <Ñandú> 銀行");

  // Each change's figure and local time on hover.
  base::Result<std::vector<std::string>> titles =
      page_->Locate("figure.series >> nth=0 >> g.change > title").AllTextContents();
  ASSERT_TRUE(titles.ok());
  EXPECT_EQ(titles.value, (std::vector<std::string>{"2024-02-02 09:30 · buy 57.95 · sell 59.05",
                                                    "2024-02-09 12:45 · buy 58.05 · sell 59.00",
                                                    "2024-02-16 04:00 · buy 58.15 · sell 59.10"}));
}

TEST_F(ReportInChromium, Screenshot) {
  ASSERT_TRUE(page_->Goto(server_->url("/report.html"), 30000).ok());
  base::Result<std::string> png = page_->Screenshot(30000);
  ASSERT_TRUE(png.ok()) << png.status.message();
  ASSERT_GT(png.value.size(), 8u);
  EXPECT_EQ(png.value.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Kept beside the build for people to look at.
  std::filesystem::create_directories(REPORT_ARTIFACTS);
  testutil::WriteFile(std::string(REPORT_ARTIFACTS) + "/report.png", png.value);
}

}  // namespace
