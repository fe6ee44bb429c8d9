// The report page: one self-contained HTML document (inline CSS and SVG, no
// script, nothing fetched) of the latest figures and the history's charts.
#ifndef REPORT_PAGE_H_
#define REPORT_PAGE_H_

#include <cstdint>
#include <string>

#include "report/store.h"

namespace report {

// Columns of the overview chart: the width `Load` thins to. Each
// institution's own chart is half as wide (see kSeriesColumns).
constexpr int kOverviewColumns = 720;
constexpr int kSeriesColumns = kOverviewColumns / 2;

// The page for `h`, made at `now` (Unix seconds); times shown in the local
// zone. Its size depends on the number of series and the chart widths, not
// on the length of the history.
//
// Marks for tests and readers: the table's rows are `table.latest tbody tr`
// with cells td.name, td.source, td.buy, td.sell, td.spread, td.changed (the
// figures in <data value>; the best buy and sell carry class "best"); each
// institution's chart is `figure.series`, its svg carries data-changes (the
// changes in the window) and holds one g.change per change drawn alone and
// one g.changes (data-n) per pixel column that holds several.
std::string RenderPage(const History& h, int64_t now);

}  // namespace report

#endif  // REPORT_PAGE_H_
