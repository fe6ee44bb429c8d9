/*
 * Sweeps the chart's columns from left to right and builds the market's buy and sell bands as
 * steps. Each chosen series brings its figures from before the window, if it has them, and its
 * thinned columns; the columns become events ordered by x, and `cur` carries the latest figures of
 * each series from one step to the next. A step equal to the one before it is not stored, so a
 * step holds until the next.
 */
#include "report/market.h"

#include <algorithm>
#include <cstdint>

namespace report {
namespace {

struct Event {
  int x;
  uint32_t series;
  uint32_t column;  // in that series' kept columns
};

// The median of `v` (reordered).
double Median(std::vector<double>* v) {
  // `v` must not be empty. nth_element puts the upper middle at n / 2 with nothing larger before
  // it, so the largest before it is the lower middle: 1, 4, 2, 3 gives (2 + 3) / 2 = 2.5.
  const size_t n = v->size();
  auto mid = v->begin() + static_cast<ptrdiff_t>(n / 2);
  std::nth_element(v->begin(), mid, v->end());
  if (n % 2 == 1) return *mid;
  const double upper = *mid;
  return (*std::max_element(v->begin(), mid) + upper) / 2;
}

}  // namespace

std::vector<MarketStep> Market(const History& h, const std::vector<bool>& member) {
  struct State {
    bool on = false;
    double buy = 0, sell = 0;
  };
  const size_t n = h.series.size();
  std::vector<State> cur(n);
  std::vector<Event> events;
  for (uint32_t i = 0; i < n; ++i) {
    if (i >= member.size() || !member[i]) continue;
    const Series& s = h.series[i];
    if (s.before) cur[i] = {true, s.before->buy, s.before->sell};
    const std::vector<Column>& cols = s.thinned.columns();
    for (uint32_t c = 0; c < cols.size(); ++c) events.push_back({cols[c].x, i, c});
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.x < b.x; });

  // The market changes only at a column with a change, and again at the
  // one after it, where that column's passing figures are gone.
  std::vector<int> at;
  if (std::any_of(cur.begin(), cur.end(), [](const State& s) { return s.on; })) at.push_back(0);
  for (const Event& e : events) {
    // Events at 3 and 4 give 3, 4, 5: the test against the last entry keeps `at` rising and free
    // of repeats, as the single pass over the events below needs.
    for (int x : {e.x, e.x + 1}) {
      if (x < h.scale.width() && (at.empty() || at.back() < x)) at.push_back(x);
    }
  }

  std::vector<MarketStep> steps;
  std::vector<double> buys, sells;
  size_t next = 0;
  for (const int x : at) {
    Band buy{0, 0, 0}, sell{0, 0, 0};
    bool first = true;
    auto widen = [&](double b_lo, double b_hi, double s_lo, double s_hi) {
      if (first) {
        buy.lo = b_lo, buy.hi = b_hi, sell.lo = s_lo, sell.hi = s_hi;
        first = false;
        return;
      }
      buy.lo = std::min(buy.lo, b_lo), buy.hi = std::max(buy.hi, b_hi);
      sell.lo = std::min(sell.lo, s_lo), sell.hi = std::max(sell.hi, s_hi);
    };
    for (; next < events.size() && events[next].x == x; ++next) {
      const Event& e = events[next];
      const Column& c = h.series[e.series].thinned.columns()[e.column];
      State& s = cur[e.series];
      if (s.on) widen(s.buy, s.buy, s.sell, s.sell);
      widen(c.buy_lo, c.buy_hi, c.sell_lo, c.sell_hi);
      s = {true, c.last.buy, c.last.sell};
    }
    buys.clear();
    sells.clear();
    // By now `cur` holds the closing figures, so the medians take one value from each series that
    // is on, while lo and hi also cover passing ones. A lone series going 58, 60, 59 within column
    // 3 gives 58 to 60 with median 59 there, then 59 to 59 at column 4.
    for (const State& s : cur) {
      if (!s.on) continue;
      widen(s.buy, s.buy, s.sell, s.sell);
      buys.push_back(s.buy);
      sells.push_back(s.sell);
    }
    if (buys.empty()) continue;
    buy.mid = Median(&buys);
    sell.mid = Median(&sells);
    const int count = static_cast<int>(buys.size());
    if (!steps.empty() && steps.back().buy == buy && steps.back().sell == sell &&
        steps.back().institutions == count) {
      continue;
    }
    steps.push_back({x, count, buy, sell});
  }
  return steps;
}

}  // namespace report
