// The pieces of the page's SVG charts: frames, scales, axes and step lines.
#ifndef REPORT_CHART_H_
#define REPORT_CHART_H_

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/dates.h"
#include "report/thin.h"

namespace report {

// Chart geometry in SVG user units; the plot's width is its column count,
// so one column is one unit.
struct Frame {
  double width, height;  // the whole viewBox
  double left, top, bottom;
  int columns;
  int most_ticks;    // time ticks at most
  int most_figures;  // figure ticks at most
  // How much larger its text is drawn on narrow screens (see the style).
  double narrow_text = 1;
  double right() const { return left + columns; }
};

// A range of figures; empty until the first Add.
struct Range {
  double lo = 0, hi = 0;
  bool any = false;
  void Add(double v);
  void Add(const Range& r);
  bool Overlaps(const Range& r) const { return any && r.any && lo <= r.hi && r.lo <= hi; }
  // Widened a little, so lines do not run along the frame, and never empty.
  Range Padded() const;
};

enum class Which { kBuy, kSell };

inline double Value(const Point& p, Which w) { return w == Which::kBuy ? p.buy : p.sell; }
inline double Low(const Column& c, Which w) { return w == Which::kBuy ? c.buy_lo : c.sell_lo; }
inline double High(const Column& c, Which w) { return w == Which::kBuy ? c.buy_hi : c.sell_hi; }

// Where figures and times go on one chart.
struct Plot {
  const Frame& f;
  Range y;  // padded
  const Scale& scale;
  double Y(double v) const { return f.bottom - (v - y.lo) / (y.hi - y.lo) * (f.bottom - f.top); }
  // A moment's position, in the chart's columns.
  double X(int64_t t) const { return f.left + scale.XOf(t) * f.columns / scale.width(); }
  // A column's left edge, for columns of `width` across the plot.
  double ColumnX(int x, int width) const {
    return f.left + static_cast<double>(x) * f.columns / width;
  }
};

// Appends fmt's formatting of `args`.
template <typename... Args>
void Put(std::string* out, fmt::format_string<Args...> f, Args&&... args) {
  fmt::format_to(std::back_inserter(*out), f, std::forward<Args>(args)...);
}

// The opening tag of a chart's svg; `changes` ≥ 0 adds data-changes.
void OpenSvg(std::string* out, const Frame& f, std::string_view cls, std::string_view label,
             int64_t changes);

// The time ticks of a chart of frame `f` over `scale`, labelled where the
// labels fit; the same for every chart of one frame and window, so made
// once. A tick's label is a text.time, the first shown and every one
// whose day (or year) differs from the one before also carry that as a
// second line (text.time.context); a label that would meet the one before
// at the frame's narrow_text size has class "alt", for narrow screens to
// leave out (never one with a second line).
std::string TimeAxis(const Frame& f, const Scale& scale);

// The figure axis, the gridlines and the frame's two edges, with
// `time_axis` (from TimeAxis) between them.
void Axes(std::string* out, const Plot& p, std::string_view time_axis);

// The step line of one figure: flat from the window's start at `before`
// (if any) until the next change, a vertical stroke through every column's
// low and high, flat to the window's end.
void StepPath(std::string* out, const Plot& p, const std::optional<Point>& before,
              const std::vector<Column>& cols, Which w);

// The figures `cols` and `before` reach, buy and sell or sell only.
Range SeriesRange(const std::optional<Point>& before, const std::vector<Column>& cols, bool buy);

// The legend of the buy and sell lines, at the chart's top right.
void BuySellLegend(std::string* out, const Frame& f);

// Hover marks: one g.change per column with a single change (its time and
// figures), one g.changes (data-n) per column with several, its hover
// area as wide as they lie apart.
void ChangeMarks(std::string* out, const Plot& p, const std::vector<Column>& cols);

std::string LocalTime(int64_t t);  // "2024-02-09 14:30"
std::string IsoUTC(int64_t t);     // "2024-02-09T18:30:00Z"

}  // namespace report

#endif  // REPORT_CHART_H_
