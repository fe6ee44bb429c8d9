// The page's small charts: one per series, buy and sell as step lines,
// each change marked.
#ifndef REPORT_SERIES_CHARTS_H_
#define REPORT_SERIES_CHARTS_H_

#include <vector>

#include "report/chart.h"
#include "report/output.h"
#include "report/page.h"
#include "report/store.h"

namespace report {

// Whether the ranges, taken together, leave no gap: each one meets the
// span of the others, so one scale shows them all without a range off on
// its own squeezing the rest. Empty ranges are left out.
bool RangesJoin(std::vector<Range> ranges);

// A chart drawn on a shared scale more than this many times its own
// range would look flat.
inline constexpr double kFlattened = 12;

// Whether no range with a span of its own spans less than a kFlattened-th
// of `all`.
bool NoneFlattened(const std::vector<Range>& ranges, const Range& all);

// The section of every series' chart, on one scale or one each as `scale`
// says (kAuto: one when the ranges join).
void SeriesSection(Writer* w, const History& h, YScale scale);

}  // namespace report

#endif  // REPORT_SERIES_CHARTS_H_
