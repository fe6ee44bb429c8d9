// The market across institutions, column by column of a chart: the lowest,
// the median and the highest buy and sell figure in force.
#ifndef REPORT_MARKET_H_
#define REPORT_MARKET_H_

#include <vector>

#include "report/store.h"

namespace report {

struct Band {
  double lo = 0, mid = 0, hi = 0;
  bool operator==(const Band& o) const { return lo == o.lo && mid == o.mid && hi == o.hi; }
};

// The market from column `x` on, until the next step.
struct MarketStep {
  int x = 0;
  int institutions = 0;  // series with a figure in force
  Band buy, sell;
};

// The market over the series of `h` marked in `member` (one flag per
// series), on the columns of h.scale. A series counts from the window's
// start when a figure was in force then, else from its first change. The
// lowest and highest take every figure in force at some moment of a
// column (a change's figure before and after it, and all between); the
// median takes those in force at the column's end. Steps come in order of
// x, one where the market differs from the step before; none before the
// first series starts.
//
// Time and memory: one pass over every series per column in which some
// series changes; memory for one figure per series and one step per
// column.
std::vector<MarketStep> Market(const History& h, const std::vector<bool>& member);

}  // namespace report

#endif  // REPORT_MARKET_H_
