// The page's market chart: every institution but the reference as two
// bands (the lowest to the highest buy, and sell, in force) with their
// medians, the reference's lines, and the chosen institutions over them.
#ifndef REPORT_MARKET_CHART_H_
#define REPORT_MARKET_CHART_H_

#include <vector>

#include "report/market.h"
#include "report/output.h"
#include "report/pick.h"
#include "report/store.h"

namespace report {

// The chart's section, with its legend and, for the script, its picker:
// a g.pick of lines for every institution that can be drawn, shown when
// chosen (`choice`) or ticked. `steps` is Market(h) over every series but
// the reference.
void MarketSection(Writer* w, const History& h, const Choice& choice,
                   const std::vector<MarketStep>& steps);

}  // namespace report

#endif  // REPORT_MARKET_CHART_H_
