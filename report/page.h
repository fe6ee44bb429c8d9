// The report page: one self-contained HTML document (inline CSS, SVG and
// one small script, nothing fetched) of the figures at the window's end,
// the market over the window and each institution's history.
#ifndef REPORT_PAGE_H_
#define REPORT_PAGE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "report/freshness.h"
#include "report/output.h"
#include "report/store.h"

namespace report {

// Columns of the market chart: the width `Load` thins to. Each
// institution's own chart is half as wide (see kSeriesColumns).
constexpr int kOverviewColumns = 720;
constexpr int kSeriesColumns = kOverviewColumns / 2;

// The scale of the institutions' own charts: one for all, one each, or one
// for all when every chart's range joins the others' (no institution off
// on its own, as a figure stored wrongly would be).
enum class YScale { kAuto, kShared, kOwn };

struct PageOptions {
  explicit PageOptions(int64_t at = 0) : now(at) {}
  int64_t now;  // Unix seconds; times are shown in the local zone
  // Institutions drawn over the market (see Choose); empty: the defaults.
  std::vector<std::string> highlight;
  YScale y_scale = YScale::kAuto;
  // When each source was last checked; null: unknown, and the page says so.
  const Freshness* freshness = nullptr;
};

// Writes the page for `h` to `sink`, in pieces: memory grows with the
// changes drawn, not with the size of the page. Its size grows with the
// number of series and the chart widths, not with the length of the
// history.
//
// Marks for tests and readers: the summary is `section.glance` (a dl),
// the suspect changes `section.suspect` (`table.suspects`). The table's
// rows are `table.latest tbody tr` (tr#row-<index in h.series>, data-kind
// bank, agent, other or reference, class "suspect" or "stale" when so; the
// offers in tbody.offers, best buy first) with cells td.name (its link
// to the chart), td.buy, td.sell, td.spread, td.source, td.changed and,
// with freshness, td.checked (classes ok, failing, late or unknown); the
// figures in <data value>; the best buy and sell carry class "best", given
// only to figures neither suspect nor stale (kStaleAfter) whose source, with
// freshness, is ok; the reference (the central bank) is tr.reference, never
// best. The sources' rows are tr#task-<task>. The market
// chart is `figure.overview`: path.band and path.median (buy and sell),
// path.ref for the reference, and one g.pick[data-key] per institution
// that can be drawn, class "off" unless chosen; its picker is
// `ul.picker li[data-key]`. Each institution's chart is `figure.series#chart-<index>`,
// its svg carries data-changes (the changes in the window) and holds one
// g.change per change drawn alone and one g.changes (data-n) per pixel
// column that holds several; the grid of them carries data-scale ("shared"
// or "own"). Every chart's time labels are `text.time`.
void RenderPage(const History& h, const PageOptions& options, Sink* sink);

// The whole page as one text, for tests and small stores.
std::string RenderPage(const History& h, const PageOptions& options);

}  // namespace report

#endif  // REPORT_PAGE_H_
