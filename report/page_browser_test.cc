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
    {"market", "(Feb|Mar) \\d{1,2}"},  // a month, the market chart's larger labels on phones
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
        // With errors planted and institutions gone stale; the window ends
        // two hours after the last crawl.
        {"market", fx::WriteMarket(dir_->File("market.db"), {.planted = true}),
         {"--since", "2024-02-01", "--until", "2024-03-01T22:00"}},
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
  std::vector<std::string> names;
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

// Best marks only on rows that are sane, current and checked: never on the
// planted errors, the institutions gone stale or bhd, whose source fails
// (each of which would otherwise hold a best figure).
TEST_F(ReportPages, BestOnlyForSaneCurrentWorkingSources) {
  ASSERT_NE(chromium_, nullptr);
  for (bool scripts : {false, true}) {
    SCOPED_TRACE(scripts ? "scripts on" : "scripts off");
    std::unique_ptr<ProbedPage> page = Open("market", kWide, scripts);
    ASSERT_NE(page, nullptr);
    const json t = Eval(page.get(), R"(
      const rows = [...document.querySelectorAll('table.latest tbody tr')];
      const name = (tr) => tr.querySelector('td.name a').textContent + ' ' +
                           tr.querySelector('td.source').textContent;
      return {
        best: rows.filter((tr) => tr.querySelector('td.best')).map((tr) => ({
          name: name(tr), cls: tr.className,
          checked: tr.querySelector('td.checked').className})),
        suspect: rows.filter((tr) => tr.classList.contains('suspect')).map(name).sort(),
        stale: rows.filter((tr) => tr.classList.contains('stale')).map(name),
        failing: rows.filter((tr) => tr.querySelector('td.checked.failing')).map(name),
        listed: [...document.querySelectorAll('section.suspect tbody tr')].map(
            (tr) => tr.querySelector('td.name a').textContent + ' ' + tr.querySelector('td.why').textContent),
        glance: [...document.querySelectorAll('section.glance dd a')].map((a) => a.textContent),
      };)");
    ASSERT_EQ(t["best"].size(), 2u) << t;  // the best buy and sell, in one row or two
    for (const json& b : t["best"]) {
      EXPECT_EQ(b["cls"], "") << b;  // neither suspect, nor stale, nor the reference
      EXPECT_EQ(b["checked"], "checked ok") << b;
    }
    EXPECT_EQ(t["suspect"], (json{"capla inf", "mil cambio inf", "sct agente de cambio inf"}));
    for (const char* gone : {"gamelin inf", "caribe express inf", "banco cofaci inf", "banco ademi inf"}) {
      EXPECT_NE(std::find(t["stale"].begin(), t["stale"].end(), gone), t["stale"].end()) << gone;
    }
    EXPECT_EQ(t["failing"], json{"banco hipotecario dominicano bhd"});
    EXPECT_EQ(t["listed"], (json{"capla buy off the market (median 58.225)",
                                 "mil cambio sell below buy",
                                 "sct agente de cambio buy not above 0",
                                 "banreservas sell off the market (median 59.25)",
                                 "banco caribe buy not above 0"}));
    // The summary names the two best, as the table marks them.
    ASSERT_GE(t["glance"].size(), 2u);
    EXPECT_EQ(t["glance"][0].get<std::string>() + " inf", t["best"][0]["name"]) << t;
  }
}

// The market chart's figure scale comes from the sane figures alone: a buy
// of 0 and a sell of 5935 in the window leave it where the market is.
TEST_F(ReportPages, ChartScalesFromSaneFigures) {
  ASSERT_NE(chromium_, nullptr);
  double lo = 1e9, hi = -1e9;
  for (const auto& row : testutil::Query(
           dir_->File("market.db"),
           "SELECT min(min(compra, venta)), max(max(compra, venta)) FROM histories "
           "WHERE compra > 0 AND venta >= compra AND venta < 100")) {
    lo = std::stod(row[0]);
    hi = std::stod(row[1]);
  }
  ASSERT_LT(lo, hi);
  const double pad = (hi - lo) * 0.1;
  for (int width : {kWide, kPhone}) {
    SCOPED_TRACE(width);
    std::unique_ptr<ProbedPage> page = Open("market", width, true);
    ASSERT_NE(page, nullptr);
    const json charts = Eval(page.get(), R"(
      return [...document.querySelectorAll('svg.chart')].map((svg) => ({
        chart: svg.getAttribute('aria-label'),
        labels: [...svg.querySelectorAll('text.figure')].map((t) => t.textContent),
        suspect: svg.querySelectorAll('g.suspect').length}));)");
    ASSERT_EQ(charts.size(), 68u);  // the market and each of 67 series
    int marks = 0;
    for (const json& c : charts) {
      SCOPED_TRACE(c["chart"].get<std::string>());
      EXPECT_GE(c["labels"].size(), 2u);
      for (const json& l : c["labels"]) {
        const std::string text = l;
        EXPECT_NE(text, "-0");
        EXPECT_GE(std::stod(text), lo - pad) << text;
        EXPECT_LE(std::stod(text), hi + pad) << text;
      }
      marks += c["suspect"].get<int>();
    }
    EXPECT_EQ(marks, 5);  // each suspect change marked apart on its chart
  }
  // The small charts share one scale: none is flattened by another.
  std::unique_ptr<ProbedPage> page = Open("market", kWide, false);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(Eval(page.get(), "return document.querySelector('div.grid').dataset.scale;"), "shared");
}

// The answers on the first screen: the summary ends within 900 px, on a
// wide screen and on a phone.
TEST_F(ReportPages, TheSummaryOnTheFirstScreen) {
  ASSERT_NE(chromium_, nullptr);
  for (int width : {kWide, kPhone}) {
    for (bool scripts : {false, true}) {
      SCOPED_TRACE(std::to_string(width) + (scripts ? ", scripts on" : ", scripts off"));
      std::unique_ptr<ProbedPage> page = Open("market", width, scripts);
      ASSERT_NE(page, nullptr);
      const json g = Eval(page.get(), R"(
        const s = document.querySelector('section.glance');
        return {bottom: s.getBoundingClientRect().bottom,
                items: [...s.querySelectorAll('dt')].map((d) => d.textContent)};)");
      EXPECT_LE(g["bottom"].get<double>(), 900) << g;
      EXPECT_EQ(g["items"], (json{"Best buy", "Best sell", "Market median", "Median over the window",
                                  "Central bank reference", "Suspect figures"}));
    }
  }
}

// A click on a column's head orders the rows by it (again: the other way),
// suspect rows last; the kinds filter them; the banner links to the
// failing source's row.
TEST_F(ReportPages, TheTableSortsAndFilters) {
  ASSERT_NE(chromium_, nullptr);
  std::unique_ptr<ProbedPage> page = Open("market", kWide, true);
  ASSERT_NE(page, nullptr);
  constexpr char kRows[] = R"(
    return [...document.querySelectorAll('table.latest tbody.offers tr')].filter((tr) => !tr.hidden)
        .map((tr) => ({name: tr.querySelector('td.name a').textContent, kind: tr.dataset.kind,
                       suspect: tr.classList.contains('suspect'),
                       sell: parseFloat(tr.querySelector('td.sell data').value)}));)";
  const json before = Eval(page.get(), kRows);
  ASSERT_EQ(before.size(), 66u);
  auto sells = [](const json& rows) {
    std::vector<double> v;
    for (const json& r : rows) {
      if (!r["suspect"]) v.push_back(r["sell"]);
    }
    return v;
  };
  auto suspect_last = [](const json& rows) {
    for (size_t i = 0; i + 3 < rows.size(); ++i) {
      if (rows[i]["suspect"]) return false;
    }
    return true;
  };
  EXPECT_FALSE(std::is_sorted(sells(before).begin(), sells(before).end()));
  ASSERT_TRUE(page->Click("table.latest th:nth-child(3)").ok());  // Sell
  json rows = Eval(page.get(), kRows);
  std::vector<double> v = sells(rows);
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << rows;
  EXPECT_TRUE(suspect_last(rows));
  ASSERT_TRUE(page->Click("table.latest th:nth-child(3)").ok());
  rows = Eval(page.get(), kRows);
  v = sells(rows);
  EXPECT_TRUE(std::is_sorted(v.rbegin(), v.rend())) << rows;
  EXPECT_TRUE(suspect_last(rows));
  ASSERT_TRUE(page->Click("table.latest th:nth-child(1)").ok());  // Institution
  rows = Eval(page.get(), kRows);
  std::vector<std::string> names;
  for (const json& r : rows) {
    if (!r["suspect"]) names.push_back(r["name"]);
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << rows;

  ASSERT_TRUE(page->Click(".filter input[value=\"bank\"]").ok());
  rows = Eval(page.get(), kRows);
  ASSERT_FALSE(rows.empty());
  EXPECT_LT(rows.size(), 66u);
  for (const json& r : rows) EXPECT_EQ(r["kind"], "bank") << r;
  ASSERT_TRUE(page->Click(".filter input[value=\"agent\"]").ok());
  rows = Eval(page.get(), kRows);
  ASSERT_FALSE(rows.empty());
  for (const json& r : rows) EXPECT_EQ(r["kind"], "agent") << r;
  ASSERT_TRUE(page->Click(".filter input[value=\"\"]").ok());
  EXPECT_EQ(Eval(page.get(), kRows).size(), 66u);

  // On a phone too, where rows are cards and the heads a row of buttons.
  std::unique_ptr<ProbedPage> phone = Open("market", kPhone, true);
  ASSERT_NE(phone, nullptr);
  ASSERT_TRUE(phone->Click("table.latest th:nth-child(3)").ok());
  rows = Eval(phone.get(), kRows);
  v = sells(rows);
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << rows;
  ASSERT_TRUE(phone->Click(".filter input[value=\"agent\"]").ok());
  const json shown = Eval(phone.get(), SHOWN R"(
    return [...document.querySelectorAll('table.latest tbody.offers tr')].filter(isShown)
        .map((tr) => tr.dataset.kind);)");
  ASSERT_FALSE(shown.empty());
  for (const json& k : shown) EXPECT_EQ(k, "agent") << shown;

  EXPECT_EQ(Eval(page.get(), R"(
    const a = document.querySelector('p.freshness a');
    const target = document.getElementById(a.getAttribute('href').slice(1));
    return [a.textContent, target && target.querySelector('td.task').textContent];)"),
            (json{"bhd", "bhd"}));
}

TEST_F(ReportPages, Screenshots) {
  ASSERT_NE(chromium_, nullptr);
  std::filesystem::create_directories(REPORT_ARTIFACTS);
  // The whole page; its first screen; the market chart alone.
  const std::vector<std::pair<std::string, std::string>> shots = {
      {"", ""},
      {"-top", R"(for (const e of document.body.children) {
                    if (e.matches('section.market, section.institutions, section.sources')) e.style.display = 'none';
                  }
                  [...document.querySelectorAll('tbody.offers tr')].slice(8).forEach((tr) => tr.hidden = true);)"},
      {"-market", R"(for (const e of document.body.children) {
                       if (!e.matches('section.market')) e.style.display = 'none';
                     })"},
  };
  for (int width : {kWide, kPhone}) {
    for (const auto& [suffix, script] : shots) {
      std::unique_ptr<ProbedPage> page = Open("market", width, true);
      ASSERT_NE(page, nullptr);
      if (!script.empty()) {
        ASSERT_TRUE(page->Eval(script).ok());
      }
      base::Result<std::string> png = page->Screenshot();
      ASSERT_TRUE(png.ok()) << png.status.message();
      EXPECT_EQ(png.value.substr(0, 8), "\x89PNG\r\n\x1a\n");
      // Kept beside the build for people to look at.
      testutil::WriteFile(std::string(REPORT_ARTIFACTS) + "/market-" + std::to_string(width) +
                              suffix + ".png",
                          png.value);
    }
  }
}

}  // namespace
