// The page as people see it: pages of real stores made by rate-report, opened
// in Chromium on a wide screen (1280 px) and a phone (412 px), with scripts
// on and off, and asked from inside what is shown and where.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "report/fixture.h"
#include "report/page_probe.h"
#include "testutil/testutil.h"

namespace {

using nlohmann::json;
using report::testing::Chromium;
using report::testing::ProbedPage;

constexpr char kZone[] = "America/Santo_Domingo";  // UTC-4 all year
constexpr int kWide = 1280, kPhone = 412;

// A page of each kind: the market store with metrics, and a window of
// each span, with what its time labels look like.
struct Kind {
  std::string name;
  std::string label;  // the pattern of every time label but the second lines
};
const std::vector<Kind> kWindows = {
    {"five-minutes", "\\d\\d:\\d\\d"},
    {"six-hours", "\\d\\d:\\d\\d"},
    {"ten-days", "(Jan|Feb|Mar) \\d{1,2}"},
    {"one-year", "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"},
};

// Whether an element is drawn: checkVisibility alone says yes for SVG
// elements under one that is not displayed, which have no boxes.
#define SHOWN "const isShown = (e) => e.checkVisibility() && e.getClientRects().length > 0;\n"

// What is shown of the market chart.
constexpr char kMarketShown[] = SHOWN R"(
  const fig = document.querySelector('figure.overview');
  const shown = (sel) => [...fig.querySelectorAll(sel)].filter(isShown);
  return {
    picks: shown('g.pick').map((g) => g.dataset.key),
    inst: shown('path.inst').length,
    bands: shown('path.band').length,
    medians: shown('path.median').length,
    refs: shown('path.ref').length,
    drawn: shown('svg path').filter((p) => !p.closest('g.axis')).length,
    picker: shown('ul.picker li').map((li) => li.textContent.trim()),
    boxes: shown('ul.picker input').length,
  };)";

// Every element shown that reaches outside the viewport, or a chart's
// text outside its chart; and whether the page scrolls sideways.
constexpr char kOverflow[] = SHOWN R"(
  const vw = document.documentElement.clientWidth;
  const name = (e) => e.tagName + '.' + (e.getAttribute('class') || '') + ' "' +
                      (e.textContent || '').trim().slice(0, 30) + '"';
  const bad = [];
  if (document.documentElement.scrollWidth > vw) bad.push('scrolls to ' + document.documentElement.scrollWidth);
  for (const e of document.body.querySelectorAll('*')) {
    if (!isShown(e)) continue;
    const r = e.getBoundingClientRect();
    if (r.left < -0.5 || r.right > vw + 0.5) bad.push(name(e) + ' at ' + r.left + '..' + r.right);
    if (e instanceof SVGTextElement) {
      const s = e.ownerSVGElement.getBoundingClientRect();
      if (r.left < s.left - 0.5 || r.right > s.right + 0.5 || r.top < s.top - 0.5 ||
          r.bottom > s.bottom + 0.5) {
        bad.push('outside its chart: ' + name(e));
      }
    }
  }
  return bad.slice(0, 20);)";

// Every chart's time labels as shown.
constexpr char kTimeLabels[] = SHOWN R"(
  return [...document.querySelectorAll('svg.chart')].map((svg) => ({
    chart: svg.getAttribute('aria-label'),
    labels: [...svg.querySelectorAll('text.time')].filter(isShown).map((t) => {
      const r = t.getBoundingClientRect();
      return {text: t.textContent, context: t.classList.contains('context'),
              left: r.left, right: r.right};
    }),
  }));)";

class ReportPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    namespace fx = report::fixture;
    const int64_t feb1 = 1706788800;  // 2024-02-01 12:00:00Z, 08:00 local
    struct Store {
      std::string name;
      base::Status written;
      std::vector<std::string> window;  // local times
    } stores[] = {
        {"market", fx::WriteMarket(dir_->File("market.db")), {"--since", "2024-02-01", "--until", "2024-03-02"}},
        {"five-minutes", fx::WriteOneSource(dir_->File("five-minutes.db"), feb1 - 120, 600, 15),
         {"--since", "2024-02-01T08:00", "--until", "2024-02-01T08:05"}},
        {"six-hours", fx::WriteOneSource(dir_->File("six-hours.db"), feb1 - 3600, 8 * 3600, 300),
         {"--since", "2024-02-01T08:00", "--until", "2024-02-01T14:00"}},
        {"ten-days", fx::WriteMarket(dir_->File("ten-days.db")), {"--since", "2024-02-05", "--until", "2024-02-14"}},
        {"one-year", fx::WriteOneSource(dir_->File("one-year.db"), 1704067200, 366 * 86400, 3600),
         {"--since", "2024-01-01", "--until", "2024-12-31"}},
    };
    // Metrics as the crawls leave them: most sources checked a minute ago,
    // one failing for an hour.
    const std::string metrics_dir = dir_->File("metrics");
    std::filesystem::create_directory(metrics_dir);
    for (const char* task : {"apa", "bcd", "brd", "bnc", "vimenca", "bpd", "scotia", "inf", "bhd"}) {
      ASSERT_TRUE(fx::WriteMetricsRun(metrics_dir, task, metrics::Now() - 60,
                                      std::string(task) == "bhd" ? 1 : 0)
                      .ok());
    }
    for (const Store& s : stores) {
      ASSERT_TRUE(s.written.ok()) << s.name << ": " << s.written.message();
      std::vector<std::string> argv = {RATE_REPORT, "--out", dir_->File(s.name + ".html")};
      argv.insert(argv.end(), s.window.begin(), s.window.end());
      if (s.name == "market") argv.insert(argv.end(), {"--metrics", metrics_dir});
      argv.push_back(dir_->File(s.name + ".db"));
      testutil::ProcResult r = testutil::Run(argv, {{"TZ", kZone}});
      ASSERT_EQ(r.exit_code, 0) << s.name << ": " << r.err;
    }
    base::Result<std::unique_ptr<Chromium>> c = Chromium::Start();
    ASSERT_TRUE(c.ok()) << c.status.message();
    chromium_ = c.value.release();
  }

  static void TearDownTestSuite() {
    delete chromium_;
    delete dir_;
  }

  std::unique_ptr<ProbedPage> Open(const std::string& name, int width, bool scripts) {
    base::Result<std::unique_ptr<ProbedPage>> p =
        chromium_->Open("file://" + dir_->File(name + ".html"), width, 900, scripts);
    EXPECT_TRUE(p.ok()) << p.status.message();
    return std::move(p.value);
  }

  static json Eval(ProbedPage* page, const char* body) {
    base::Result<json> r = page->Eval(body);
    EXPECT_TRUE(r.ok()) << r.status.message();
    return r.value;
  }

  static testutil::TempDir* dir_;
  static Chromium* chromium_;
};

testutil::TempDir* ReportPages::dir_ = nullptr;
Chromium* ReportPages::chromium_ = nullptr;

// The largest, in the order they are drawn (and listed first).
const std::vector<std::string> kDefaultChoice = {
    "banreservas brd", "banco popular bpd", "banco hipotecario dominicano bhd",
    "scotiabank scotia", "asociacion popular de ahorros y prestamos apap"};

TEST_F(ReportPages, TheMarketWithTheChosenOverIt) {
  ASSERT_NE(chromium_, nullptr);
  EXPECT_LE(std::filesystem::file_size(dir_->File("market.html")), 5u << 20);
  for (bool scripts : {false, true}) {
    SCOPED_TRACE(scripts ? "scripts on" : "scripts off");
    std::unique_ptr<ProbedPage> page = Open("market", kWide, scripts);
    ASSERT_NE(page, nullptr);
    const json m = Eval(page.get(), kMarketShown);
    EXPECT_EQ(m["picks"].size(), kDefaultChoice.size()) << m;
    EXPECT_EQ(m["inst"], 2 * kDefaultChoice.size());
    EXPECT_EQ(m["bands"], 2);
    EXPECT_EQ(m["medians"], 2);
    EXPECT_EQ(m["refs"], 2);  // the central bank's buy and sell
    EXPECT_EQ(m["drawn"], 2 * kDefaultChoice.size() + 6);
    if (scripts) {
      EXPECT_EQ(m["picker"].size(), 66u);  // every series but the reference, to tick
      EXPECT_EQ(m["boxes"], 66);
    } else {
      EXPECT_EQ(m["picker"], kDefaultChoice);  // the legend of what is drawn
      EXPECT_EQ(m["boxes"], 0);
    }
  }
}

TEST_F(ReportPages, TickingDrawsAndHides) {
  ASSERT_NE(chromium_, nullptr);
  std::unique_ptr<ProbedPage> page = Open("market", kWide, true);
  ASSERT_NE(page, nullptr);
  const json keys = Eval(page.get(), R"(
    const key = (t) => [...document.querySelectorAll('ul.picker li')]
        .find((li) => li.textContent.trim() === t).dataset.key;
    return [key('banco caribe inf'), key('banreservas brd')];)");
  ASSERT_EQ(keys.size(), 2u);
  const std::string caribe = keys[0], banreservas = keys[1];
  ASSERT_TRUE(page->Click("ul.picker li[data-key=\"" + caribe + "\"] input").ok());
  json m = Eval(page.get(), kMarketShown);
  EXPECT_EQ(m["picks"].size(), kDefaultChoice.size() + 1);
  EXPECT_NE(std::find(m["picks"].begin(), m["picks"].end(), caribe), m["picks"].end()) << m;
  EXPECT_EQ(m["inst"], 2 * kDefaultChoice.size() + 2);

  ASSERT_TRUE(page->Click("ul.picker li[data-key=\"" + banreservas + "\"] input").ok());
  ASSERT_TRUE(page->Click("ul.picker li[data-key=\"" + caribe + "\"] input").ok());
  m = Eval(page.get(), kMarketShown);
  EXPECT_EQ(m["picks"].size(), kDefaultChoice.size() - 1);
  EXPECT_EQ(std::find(m["picks"].begin(), m["picks"].end(), banreservas), m["picks"].end()) << m;
  EXPECT_EQ(std::find(m["picks"].begin(), m["picks"].end(), caribe), m["picks"].end()) << m;
}

TEST_F(ReportPages, EveryChartHasTimeLabelsAtEveryWindow) {
  ASSERT_NE(chromium_, nullptr);
  for (const Kind& k : kWindows) {
    for (int width : {kWide, kPhone}) {
      SCOPED_TRACE(k.name + " at " + std::to_string(width));
      std::unique_ptr<ProbedPage> page = Open(k.name, width, true);
      ASSERT_NE(page, nullptr);
      const json charts = Eval(page.get(), kTimeLabels);
      ASSERT_GE(charts.size(), 2u);  // the market and at least one institution
      for (const json& c : charts) {
        SCOPED_TRACE(c["chart"].get<std::string>());
        std::vector<std::pair<double, double>> spans;
        for (const json& l : c["labels"]) {
          if (l["context"]) continue;
          EXPECT_TRUE(std::regex_match(l["text"].get<std::string>(), std::regex(k.label))) << l;
          spans.emplace_back(l["left"], l["right"]);
        }
        EXPECT_GE(spans.size(), 2u) << c;
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); ++i) {
          EXPECT_GE(spans[i].first, spans[i - 1].second - 0.5) << "labels overlap: " << c;
        }
      }
    }
  }
}

// The labels are the report's zone's round times: 10:00 local stands
// where the change stored at 14:00 UTC is drawn.
TEST_F(ReportPages, TimeLabelsInTheReportsZone) {
  ASSERT_NE(chromium_, nullptr);
  std::unique_ptr<ProbedPage> page = Open("six-hours", kWide, true);
  ASSERT_NE(page, nullptr);
  const json at = Eval(page.get(), R"(
    const svg = document.querySelector('figure.series svg');
    const tick = [...svg.querySelectorAll('text.time')].find((t) => t.textContent === '10:00');
    const change = [...svg.querySelectorAll('g.change')]
        .find((g) => g.querySelector('title').textContent.startsWith('2024-02-01 10:00 '));
    return [tick && tick.getAttribute('x'), change && change.querySelector('circle').getAttribute('cx')];)");
  ASSERT_EQ(at.size(), 2u);
  EXPECT_TRUE(at[0].is_string()) << at;
  EXPECT_EQ(at[0], at[1]);
}

TEST_F(ReportPages, NothingOverflowsOnAPhone) {
  ASSERT_NE(chromium_, nullptr);
  std::vector<std::string> names = {"market"};
  for (const Kind& k : kWindows) names.push_back(k.name);
  for (const std::string& name : names) {
    for (bool scripts : {false, true}) {
      SCOPED_TRACE(name + (scripts ? ", scripts on" : ", scripts off"));
      std::unique_ptr<ProbedPage> page = Open(name, kPhone, scripts);
      ASSERT_NE(page, nullptr);
      EXPECT_EQ(Eval(page.get(), kOverflow), json::array());
    }
  }
  // The figures that matter come first in each card, on screen.
  std::unique_ptr<ProbedPage> page = Open("market", kPhone, false);
  ASSERT_NE(page, nullptr);
  const json cells = Eval(page.get(), SHOWN R"(
    const row = document.querySelectorAll('table.latest tbody tr')[3];
    return ['name', 'buy', 'sell', 'spread', 'checked'].map((c) => {
      const e = row.querySelector('td.' + c);
      const r = e.getBoundingClientRect();
      return [isShown(e), r.top, r.right <= document.documentElement.clientWidth];
    });)");
  ASSERT_EQ(cells.size(), 5u);
  for (const json& c : cells) {
    EXPECT_TRUE(c[0].get<bool>()) << cells;
    EXPECT_TRUE(c[2].get<bool>()) << cells;
  }
  EXPECT_LT(cells[0][1].get<double>(), cells[1][1].get<double>());  // the name above the figures
  EXPECT_EQ(cells[1][1], cells[2][1]);                               // buy and sell side by side
  EXPECT_EQ(cells[2][1], cells[3][1]);
}

TEST_F(ReportPages, Screenshots) {
  ASSERT_NE(chromium_, nullptr);
  std::filesystem::create_directories(REPORT_ARTIFACTS);
  for (int width : {kWide, kPhone}) {
    std::unique_ptr<ProbedPage> page = Open("market", width, true);
    ASSERT_NE(page, nullptr);
    base::Result<std::string> png = page->Screenshot();
    ASSERT_TRUE(png.ok()) << png.status.message();
    EXPECT_EQ(png.value.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Kept beside the build for people to look at.
    testutil::WriteFile(std::string(REPORT_ARTIFACTS) + "/market-" + std::to_string(width) + ".png",
                        png.value);
  }
}

}  // namespace
