// What the page says of its window, the reference rate, freshness and
// scales, checked in its text (the browser tests check how it shows).
#include "report/page.h"

#include <gtest/gtest.h>

#include <regex>

#include "report/dates.h"
#include "report/fixture.h"
#include "report/test_support.h"
#include "testutil/testutil.h"

namespace report {
namespace {

using testing::Change;

// One fixed clock for loading and rendering, so ages and window ends come out the same on every
// run. In the report's zone it is 12:00, four hours behind UTC.
constexpr int64_t kNow = 1710000000;  // 2024-03-09 16:00:00Z

// Each test writes a store of its own, loads it and searches the rendered HTML as plain text. The
// zone object lives as long as the fixture, because LocalDayStart, LocalMoment and RenderPage are
// given no zone here.
class PageText : public ::testing::Test {
 protected:
  PageText() : zone_("America/Santo_Domingo") {}

  // The counter gives each call a new file, rates-1.db first, as one test may read several stores.
  // A failed load is reported with EXPECT because ASSERT cannot be used in a function that returns
  // a value.
  History Read(const std::vector<Change>& changes, const Window& w = {}) {
    const std::string path = dir_.File("rates-" + std::to_string(++stores_) + ".db");
    testing::MakeStore(path, changes);
    base::Result<History> h = Load(path, w, kNow, kOverviewColumns);
    EXPECT_TRUE(h.ok()) << h.status.message();
    return h.value;
  }
  static size_t CountOf(const std::string& page, const std::string& needle) {
    size_t n = 0;
    // Moves on by one character after each hit, so overlapping matches count as well: "aa" is
    // found twice in "aaa".
    for (size_t at = page.find(needle); at != std::string::npos; at = page.find(needle, at + 1)) ++n;
    return n;
  }
  // The text of every match of `re`'s first group.
  static std::vector<std::string> All(const std::string& page, const std::string& re) {
    std::vector<std::string> out;
    // The regex needs a name, since the iterator keeps a pointer to it and uses it at every step.
    const std::regex r(re);
    for (auto it = std::sregex_iterator(page.begin(), page.end(), r); it != std::sregex_iterator();
         ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }

  testing::Zone zone_;
  testutil::TempDir dir_;
  int stores_ = 0;
};

// The central bank's figures have the highest buy and the lowest sell here:
// still the best go to institutions that buy and sell.
TEST_F(PageText, TheReferenceIsApartAndNeverBest) {
  const History h = Read({{"banco central dominicano", "bcd", 58.9, 58.95, "2024-02-01 10:00:00"},
                          {"banco a", "inf", 58.2, 59.3, "2024-02-01 10:00:00"},
                          {"banco b", "inf", 58.4, 59.1, "2024-02-02 10:00:00"}},
                         {std::nullopt, LocalMoment("2024-02-02T12:00", false)});
  const std::string page = RenderPage(h, PageOptions{kNow});
  EXPECT_EQ(All(page, "<td class=\"buy best\"[^>]*><data value=\"([^\"]*)\""),
            (std::vector<std::string>{"58.4"}));
  EXPECT_EQ(All(page, "<td class=\"sell best\"[^>]*><data value=\"([^\"]*)\""),
            (std::vector<std::string>{"59.1"}));
  // Its row first, apart, marked; its lines in the market chart are the
  // reference's, and it is neither in the market nor to be picked.
  EXPECT_TRUE(std::regex_search(
      page, std::regex("<tbody class=\"reference\"><tr id=\"row-2\" class=\"reference[^\"]*\"[^>]*>"
                       "<td class=\"name\"[^>]*><a href=\"#chart-2\">banco central dominicano</a>"
                       "<span class=\"badge ref\">reference rate</span>")));
  EXPECT_EQ(CountOf(page, "<path class=\"ref "), 2u);
  EXPECT_EQ(All(page, "<g class=\"pick[^\"]*\" data-key=\"([0-9]+)\"").size(), 2u);
  EXPECT_EQ(CountOf(page, "<li class=\"pick"), 2u);
  EXPECT_NE(page.find("across 2 institutions: buy from 58.20 to 58.40 (median 58.30), sell from "
                      "59.10 to 59.30 (median 59.20)"),
            std::string::npos);
}

TEST_F(PageText, TheTableSaysWhenItsFiguresAre) {
  const std::vector<Change> changes = {{"banco a", "inf", 58.2, 59.3, "2024-02-01 10:00:00"},
                                       {"banco a", "inf", 58.3, 59.4, "2024-02-09 10:00:00"}};
  // The title names the last minute inside the window, whose end is not part of it. The day
  // 2024-02-05 taken as an end runs to midnight, hence 23:59, and the moment 06:30 gives 06:29.
  struct Case {
    Window window;
    std::string title;
  } cases[] = {
      {{}, "Latest figures"},
      {{LocalDayStart("2024-02-01"), LocalDayStart("2024-02-05", true)},
       "Figures at 2024-02-05 23:59"},
      {{std::nullopt, LocalMoment("2024-02-09T06:30", false)}, "Figures at 2024-02-09 06:29"},
      {{std::nullopt, LocalDayStart("2024-12-31", true)}, "Latest figures"},  // ends after now
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string page = RenderPage(Read(changes, c.window), PageOptions{kNow});
    EXPECT_EQ(All(page, "<section class=\"figures\"><h2>([^<]*)</h2>"),
              (std::vector<std::string>{c.title}));
  }
}

TEST_F(PageText, FreshnessKnownOrSaidToBeUnknown) {
  const History h = Read({{"asociacion popular", "apap", 58.2, 59.3, "2024-02-01 10:00:00"},
                          {"banreservas", "brd", 58.2, 59.3, "2024-02-01 10:00:00"},
                          {"bhd", "bhd", 58.2, 59.3, "2024-02-01 10:00:00"},
                          {"banesco", "bnc", 58.2, 59.3, "2024-02-01 10:00:00"}});
  std::string page = RenderPage(h, PageOptions{kNow});
  EXPECT_NE(page.find("<p class=\"freshness unknown\">Freshness unknown"), std::string::npos);
  EXPECT_EQ(page.find("td class=\"checked"), std::string::npos);

  Freshness f;
  f.dir = "/var/lib/prometheus/node-exporter";
  f.tasks = {{"apa", "rate_crawler_apa.prom", kNow - 120.0, kNow - 120.0, 0, 0},
             {"bhd", "rate_crawler_bhd.prom", kNow - 4000.0, kNow - 4000.0, 0, 0},
             {"brd", "rate_crawler_brd.prom", kNow - 60.0, kNow - 86400.0, 1, 288}};
  PageOptions o{kNow};
  o.freshness = &f;
  page = RenderPage(h, o);
  EXPECT_EQ(page.find("Freshness unknown"), std::string::npos);
  // In the table's order (by name): asociacion popular, banesco, banreservas, bhd.
  EXPECT_EQ(All(page, "<td class=\"checked ([a-z]+)\""),
            (std::vector<std::string>{"ok", "unknown", "failing", "late"}));
  EXPECT_NE(page.find("<span class=\"state\">failing</span> last run <time datetime=\""
                      "2024-03-09T15:59:00Z\">2024-03-09 11:59</time>, last success <time "
                      "datetime=\"2024-03-08T16:00:00Z\">2024-03-08 12:00</time> (288 failed in a "
                      "row)"),
            std::string::npos);
  // The failing and the late named, linked to their rows.
  EXPECT_NE(page.find("Sources: 1 of 4 ran with success within the last 30 minutes; <a "
                      "href=\"#task-brd\">brd</a> failing, <a href=\"#task-bhd\">bhd</a> late"),
            std::string::npos);
  EXPECT_NE(page.find("<tr class=\"failing\" id=\"task-brd\">"), std::string::npos);
  EXPECT_EQ(CountOf(page, "<td class=\"task\">"), 3u);
}

TEST_F(PageText, SmallChartsShareAScaleWhenTheyCan) {
  const std::vector<Change> close = {{"a", "inf", 58.0, 59.9, "2024-02-01 10:00:00"},
                                     {"b", "inf", 58.4, 59.0, "2024-02-02 10:00:00"}};
  std::vector<Change> apart = close;
  apart.push_back({"c", "inf", 5.84, 5.91, "2024-02-03 10:00:00"});  // a decimal point lost
  // Joined, but one chart spans a twentieth of the others' span.
  std::vector<Change> flattened = close;
  flattened.push_back({"c", "inf", 50.0, 62.0, "2024-02-03 10:00:00"});
  flattened.push_back({"c", "inf", 55.0, 70.0, "2024-02-04 10:00:00"});
  struct Case {
    const std::vector<Change>* changes;
    YScale option;
    const char* scale;
  } cases[] = {
      {&close, YScale::kAuto, "shared"}, {&apart, YScale::kAuto, "own"},
      {&apart, YScale::kShared, "shared"}, {&close, YScale::kOwn, "own"},
      {&flattened, YScale::kAuto, "own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    PageOptions o{kNow};
    o.y_scale = c.option;
    const std::string page = RenderPage(Read(*c.changes), o);
    EXPECT_EQ(All(page, "<div class=\"grid\" data-scale=\"([a-z]+)\""),
              (std::vector<std::string>{c.scale}));
    // The figure labels of each chart: the same on one scale.
    std::vector<std::string> labels;
    for (const std::string& chart : All(page, "(<figure class=\"series\"[^>]*>.*?</figure>)")) {
      std::string l;
      for (const std::string& t : All(chart, "<text class=\"figure\"[^>]*>([^<]*)</text>")) l += t + " ";
      labels.push_back(l);
    }
    ASSERT_EQ(labels.size(), std::min<size_t>(c.changes->size(), 3));
    const bool same = std::all_of(labels.begin(), labels.end(),
                                  [&](const std::string& l) { return l == labels[0]; });
    EXPECT_EQ(same, std::string(c.scale) == "shared");
  }
}

TEST_F(PageText, TheChosenAreDrawnTheRestCanBePicked) {
  const History h = Read({{"banreservas", "brd", 58.2, 59.3, "2024-02-01 10:00:00"},
                          {"banco popular", "bpd", 58.2, 59.3, "2024-02-01 10:00:00"},
                          {"banco x", "inf", 58.2, 59.3, "2024-02-01 10:00:00"},
                          {"banco y", "inf", 58.2, 59.3, "2024-02-01 10:00:00"}});
  // With no names the choice is brd and then bpd, keys 3 and 0, yet the chart holds them by key as
  // 0 and 3. Names replace that default, and a name that matches nothing leaves the chart without
  // picks.
  struct Case {
    std::vector<std::string> highlight;
    std::vector<std::string> drawn;  // data-key of the picks shown, by key
  } cases[] = {
      {{}, {"0", "3"}},  // by name: banco popular, banco x, banco y, banreservas
      {{"banco y", "BANCO X"}, {"1", "2"}},
      {{"banco y"}, {"2"}},
      {{"nobody"}, {}},
  };
  for (const Case& c : cases) {
    PageOptions o{kNow};
    o.highlight = c.highlight;
    const std::string page = RenderPage(h, o);
    // The class must be exactly "pick" here, which leaves out the series that are not drawn.
    EXPECT_EQ(All(page, "<g class=\"pick\" data-key=\"([0-9]+)\""), c.drawn);
    // Ticked in the picker, and listed first there.
    std::vector<std::string> ticked = All(page, "<li class=\"pick\" data-key=\"([0-9]+)\"><label>"
                                                "<input type=\"checkbox\" checked>");
    const std::vector<std::string> listed = All(page, "<li class=\"pick[^\"]*\" data-key=\"([0-9]+)\"");
    // Whatever matches the first pattern also matches the wider one, so listed is at least as long
    // as ticked and equal cannot read past its end.
    EXPECT_TRUE(std::equal(ticked.begin(), ticked.end(), listed.begin()));
    // Sorted only after the check above, which needs the page's own order.
    std::sort(ticked.begin(), ticked.end());
    EXPECT_EQ(ticked, c.drawn);
    // All four are in the page whatever was chosen, so that any of them can still be ticked.
    EXPECT_EQ(All(page, "<g class=\"pick[^\"]*\" data-key=\"([0-9]+)\"").size(), 4u);
    EXPECT_EQ(CountOf(page, "<input type=\"checkbox\""), 4u);
  }
}

// Three years of every source: the lines keep every pixel column, the
// hover marks are taken together so that the page stays under 5 MB.
TEST_F(PageText, ALongHistoryStaysSmall) {
  const std::string path = dir_.File("years.db");
  ASSERT_TRUE(fixture::WriteMarket(path, {.days = 1095, .rows = 67 + 1781 * 1095 / 30,
                                          .planted = true})
                  .ok());
  base::Result<History> h = Load(path, {}, kNow + 3 * 366 * 86400, kOverviewColumns);
  ASSERT_TRUE(h.ok()) << h.status.message();
  const std::string page = RenderPage(h.value, PageOptions{kNow + 3 * 366 * 86400});
  EXPECT_LT(page.size(), 5u << 20);
  // Split by hand: a regular expression over charts this long runs out of
  // stack.
  std::vector<std::string> charts;
  for (size_t at = page.find("<figure class=\"series\""); at != std::string::npos;
       at = page.find("<figure class=\"series\"", at + 1)) {
    charts.push_back(page.substr(at, page.find("</figure>", at) - at));
  }
  ASSERT_EQ(charts.size(), 67u);
  int many = 0;  // charts with marks all along (the four that stopped have one)
  for (const std::string& chart : charts) {
    const size_t marks = CountOf(chart, "<g class=\"change");
    EXPECT_LE(marks, 90u);
    many += marks >= 45;
  }
  EXPECT_GE(many, 60);
}

}  // namespace
}  // namespace report
