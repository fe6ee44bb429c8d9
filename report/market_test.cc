// The market across institutions, the institutions chosen to be drawn over
// it, and when the small charts share a scale.
#include "report/market.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>

#include <random>

#include "report/check.h"
#include "report/pick.h"
#include "report/series_charts.h"

namespace report {
namespace {

// 30 days over 720 columns make one column an hour, 3600 seconds.
constexpr int kWidth = 720;
const Scale kScale(1700000000, 1700000000 + 30 * 86400, kWidth);

// Built on kScale, which the tests also put in History::scale, so that the thinned columns and the
// market's columns are the same.
Series Make(const std::string& name, const std::string& parser) {
  return Series(name, parser, kScale);
}

// Points may come in any order, so the newest is found with Before and not by position. One from
// before the window can only replace `before`: it returns early and touches neither the thinned
// columns, `latest` nor the count.
void Add(Series* s, int64_t t, int64_t id, double buy, double sell) {
  const Point p{t, id, buy, sell};
  if (t < kScale.t0()) {
    if (!s->before || Before(*s->before, p)) s->before = p;
    return;
  }
  s->thinned.Add(p);
  // Until a first change is counted, `latest` holds no real point to compare with.
  if (s->changes == 0 || Before(s->latest, p)) s->latest = p;
  ++s->changes;
}

// The market at every column worked out from the changes themselves, then
// merged into steps as Market gives them.
std::vector<MarketStep> BruteForce(const std::vector<std::vector<Point>>& changes,
                                   const std::vector<bool>& member) {
  std::vector<MarketStep> out;
  for (int x = 0; x < kWidth; ++x) {
    Range buy, sell;
    std::vector<double> buys, sells;
    for (size_t i = 0; i < changes.size(); ++i) {
      if (!member[i]) continue;
      // `at_start` is the figure in force as column x opens, `at_end` the one as it closes. A
      // change before the window gets column -1 and so is in force at column 0. With changes in
      // columns -1, 4 and 4, column 4 opens with the first, has two inside and closes with the
      // later of those.
      std::optional<Point> at_start, at_end;
      std::vector<Point> inside;
      for (const Point& p : changes[i]) {
        const int col = p.t < kScale.t0() ? -1 : kScale.ColumnOf(p.t);
        if (col < x && (!at_start || Before(*at_start, p))) at_start = p;
        if (col == x) inside.push_back(p);
        if (col <= x && (!at_end || Before(*at_end, p))) at_end = p;
      }
      // This series has not started by column x, so it counts neither in the band nor among the
      // institutions.
      if (!at_end) continue;
      // The opening figure was in force for part of the column, so the band must cover it beside
      // the changes.
      if (at_start) inside.push_back(*at_start);
      for (const Point& p : inside) {
        buy.Add(p.buy);
        sell.Add(p.sell);
      }
      buys.push_back(at_end->buy);
      sells.push_back(at_end->sell);
    }
    if (buys.empty()) continue;
    // Takes a copy, as it sorts. An even count averages the middle two: 58, 59, 60, 61 gives 59.5.
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      const size_t n = v.size();
      return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    MarketStep m{x, static_cast<int>(buys.size()), {buy.lo, median(buys), buy.hi},
                 {sell.lo, median(sells), sell.hi}};
    // A step is dropped only when the count of institutions matches as well: a new series may
    // leave both bands as they were.
    if (!out.empty() && out.back().buy == m.buy && out.back().sell == m.sell &&
        out.back().institutions == m.institutions) {
      continue;
    }
    out.push_back(m);
  }
  return out;
}

// Checks Market against the slow version above on random histories. The seeds are fixed, so a
// failure can be repeated.
TEST(Market, BandAndMedianOfWhatIsInForce) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    History h;
    h.scale = kScale;
    std::vector<std::vector<Point>> changes;
    std::vector<bool> member;
    int64_t id = 0;
    for (int i = 0; i < 9; ++i) {
      h.series.push_back(Make(fmt::format("i{}", i), i == 4 ? "bcd" : "inf"));
      changes.emplace_back();
      // Some start before the window, some inside it; some change often
      // within one column, some rarely.
      const int n = static_cast<int>(rng() % 60);
      for (int k = 0; k < n; ++k) {
        // Spans 31 days from one day before the window, so the latest possible time is one second
        // short of 30 days after t0.
        const int64_t t = kScale.t0() - 86400 + static_cast<int64_t>(rng() % (31 * 86400));
        // Steps of 0.05 over 40 values, 58 to 59.95, make equal figures likely; sell lies 0.50 to
        // 0.95 above buy.
        const double buy = 58 + static_cast<int>(rng() % 40) * 0.05;
        changes.back().push_back({t, ++id, buy, buy + 0.5 + static_cast<int>(rng() % 10) * 0.05});
      }
      // Rows come as the store gives them: not in time order.
      for (const Point& p : changes.back()) Add(&h.series.back(), p.t, p.id, p.buy, p.sell);
      member.push_back(i != 4);  // as the page leaves the reference out
    }
    const std::vector<MarketStep> got = Market(h, member);
    const std::vector<MarketStep> want = BruteForce(changes, member);
    // Stops here on a mismatch, since the loop below indexes both vectors by the same k.
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(got[k].x, want[k].x);
      EXPECT_EQ(got[k].institutions, want[k].institutions);
      // Band compares doubles exactly, so the two ways of working out a median must agree to the
      // last bit.
      EXPECT_EQ(got[k].buy, want[k].buy);
      EXPECT_EQ(got[k].sell, want[k].sell);
    }
  }
}

TEST(Market, NothingBeforeTheFirstFigure) {
  History h;
  h.scale = kScale;
  EXPECT_TRUE(Market(h, {}).empty());
  h.series.push_back(Make("a", "inf"));
  // 15 of 30 days is half the window, hence column 360 below.
  Add(&h.series[0], kScale.t0() + 15 * 86400, 1, 58, 59);
  const std::vector<MarketStep> m = Market(h, {true});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].x, kWidth / 2);
  EXPECT_EQ(m[0].buy, (Band{58, 58, 58}));
  EXPECT_TRUE(Market(h, {false}).empty());
}

TEST(Choose, LargestByDefaultNamesWhenGiven) {
  History h;
  h.scale = kScale;
  for (const auto& [name, parser, changes] :
       std::vector<std::tuple<std::string, std::string, int>>{
           {"asociacion popular de ahorros y prestamos", "apap", 1},
           {"banco central dominicano", "bcd", 50},
           {"banco hipotecario dominicano", "bhd", 1},
           {"banco popular", "bpd", 1},
           {"banco popular", "inf", 9},
           {"banreservas", "brd", 1},
           {"banreservas", "inf", 8},
           {"scotiabank", "scotia", 1},
           {"scotiabank cambio online", "scotia", 1},
       }) {
    h.series.push_back(Make(name, parser));
    // Sets the count alone, with no points behind it.
    h.series.back().changes = changes;
  }
  // `chosen` holds positions in the list above, from 0. The cases show that a bare name takes all
  // its parsers' series, that a parser in brackets narrows it to one, and that capitals and outer
  // spaces do not matter.
  struct Case {
    std::vector<std::string> names;
    std::vector<size_t> chosen;
    std::vector<std::string> unknown;
  } cases[] = {
      {{}, {5, 3, 2, 7, 0}, {}},  // brd, bpd, bhd, scotia (its first), apap
      {{"Banco Popular"}, {3, 4}, {}},
      {{"banco popular (inf)", "  banreservas (brd) "}, {4, 5}, {}},
      {{"banco central dominicano"}, {}, {}},  // the reference: never drawn as one of them
      {{"nobody", "banreservas"}, {5, 6}, {"nobody"}},
      {{"banco popular", "banco popular (bpd)"}, {3, 4}, {}},  // once each
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.empty() ? "defaults" : c.names[0]);
    const Choice got = Choose(h, c.names);
    EXPECT_EQ(got.chosen, c.chosen);
    EXPECT_EQ(got.unknown, c.unknown);
  }

  // A store without the largest readers: the ones that changed most.
  History other;
  other.scale = kScale;
  for (int i = 0; i < 8; ++i) {
    other.series.push_back(Make(fmt::format("i{}", i), i == 2 ? "bcd" : "inf"));
    // 3 and 8 share no factor, so the counts 0 to 7 come once each and no tie clouds the ranking.
    // Series 2 has 6 changes but is the reference; the next five counts, 7, 5, 4, 3 and 2, belong
    // to series 5, 7, 4, 1 and 6, expected in index order.
    other.series.back().changes = i * 3 % 8;  // 0 3 6 1 4 7 2 5
  }
  EXPECT_EQ(Choose(other, {}).chosen, (std::vector<size_t>{1, 4, 5, 6, 7}));
}

// Ranges join when they link up, even if the outer two do not touch: 56 to 57 and 57.9 to 59 are
// bridged by 56.8 to 58. A gap with nothing across it, as from 59 to 60, separates them.
TEST(RangesJoin, NoneOffOnItsOwn) {
  auto r = [](double lo, double hi) { return Range{lo, hi, true}; };
  struct Case {
    std::vector<Range> ranges;
    bool join;
  } cases[] = {
      {{}, true},
      {{r(58, 59)}, true},
      {{r(58, 59.5), r(58.4, 59.1), r(57.9, 59.7)}, true},
      {{r(56, 57), r(56.8, 58), r(57.9, 59)}, true},  // a year's drift: a chain
      {{r(58, 59.5), r(58.4, 59.1), r(5.8, 5.9)}, false},  // a figure stored wrongly
      {{r(58, 59), r(60, 61)}, false},
      {{r(60, 61), Range{}, r(60.5, 62)}, true},  // an empty one does not count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RangesJoin(c.ranges), c.join) << c.ranges.size();
  }
}

}  // namespace
// Each change checked against the market of its moment: impossible
// figures always, a figure far off the median once three offers are in
// force; the reference is checked but never counts, and a suspect change
// leaves its offer's figure as it was.
TEST(MarketCheck, SuspectFiguresAndWhy) {
  MarketCheck check;
  int64_t t = 1706788800;
  // Two offers in force: no median yet, only the impossible is suspect.
  EXPECT_EQ(check.Check(0, false, t, 58.0, 59.0), "");
  EXPECT_EQ(check.Check(1, false, ++t, 5800, 5900), "");  // nothing to compare with
  EXPECT_EQ(check.Check(1, false, ++t, 58.4, 59.2), "");
  EXPECT_EQ(check.Check(2, false, ++t, 58.2, 59.1), "");
  struct Case {
    size_t series;
    bool reference;
    double buy, sell;
    std::string why;
  } cases[] = {
      {3, false, 0, 59.0, "buy not above 0"},
      {3, false, 58.0, -1, "sell not above 0"},
      {3, false, 59.5, 58.5, "sell below buy"},
      {3, false, 5820, 59.1, "buy off the market (median 58.20)"},  // not "sell below buy"
      {3, false, 58.2, 5910, "sell off the market (median 59.10)"},
      {3, false, 38.0, 59.0, "buy off the market (median 58.20)"},  // under a 1.5th
      {3, false, 90.0, 92.0, "buy off the market (median 58.20)"},  // over 1.5 times
      {3, false, 75.0, 80.0, ""},  // within 1.5 times: sane, and in force from now
      {4, true, 5860, 5880, "buy off the market (median 58.30)"},
      {4, true, 58.6, 58.8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why.empty() ? "sane" : c.why);
    EXPECT_EQ(check.Check(c.series, c.reference, ++t, c.buy, c.sell), c.why);
  }
  // The reference is not in the medians: three of the four offers at 58 and
  // more keep the buy median where it was, the suspect changes never moved it.
  EXPECT_EQ(check.Check(5, false, ++t, 90.0, 92.0), "buy off the market (median 58.30)");
}

}  // namespace report
