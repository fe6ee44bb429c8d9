#include "report/series_charts.h"

#include <algorithm>
#include <string>

#include "report/html.h"
#include "report/pick.h"

namespace report {
namespace {

constexpr Frame kFrame{430, 214, 58, 26, 178, kSeriesColumns, 5, 4};

std::string Label(const Series& s) { return s.name + " (" + s.parser + ")"; }

// Each suspect change as a cross of its own, at its figure or, off the
// chart's range, at the edge it lies beyond (the hover says which).
void SuspectMarks(std::string* out, const Plot& p, const Series& s) {
  for (const Series::Suspect& k : s.suspects) {
    const double x = p.X(k.p.t);
    double v = k.p.sell;
    if (!(v > 0) || k.why.starts_with("buy")) v = k.p.buy;
    const double y = std::clamp(p.Y(v), p.f.top, p.f.bottom);
    out->append("<g class=\"suspect\"><title>suspect: ");
    AppendEscaped(out, LocalTime(k.p.t));
    Put(out, " · buy {} · sell {} · ", FormatFigure(k.p.buy), FormatFigure(k.p.sell));
    AppendEscaped(out, k.why);
    Put(out, "</title><path d=\"M{0:.1f} {1:.1f}l6 6m0 -6l-6 6\"/></g>", x - 3, y - 3);
  }
}

// Hover marks at most: past this many the columns are taken together for
// them (the lines keep every column), so that a long history's page stays
// small.
constexpr size_t kMostMarks = 90;

void SeriesChart(std::string* out, size_t index, const Series& s, const std::vector<Column>& cols,
                 const Range& y, const Scale& scale, std::string_view time_axis) {
  const Plot p{kFrame, y, scale};
  Put(out, "<figure class=\"series\" id=\"chart-{}\"><figcaption>", index);
  AppendEscaped(out, s.name);
  out->append(" <small>");
  AppendEscaped(out, s.parser);
  out->append("</small>");
  if (IsReference(s)) out->append("<span class=\"badge ref\">reference rate</span>");
  out->append("</figcaption>");
  OpenSvg(out, kFrame, "chart", "Buy and sell figures of " + Label(s), s.changes);
  Axes(out, p, time_axis);
  BuySellLegend(out, kFrame);
  for (Which w : {Which::kBuy, Which::kSell}) {
    Put(out, "<path class=\"line {}\" d=\"", w == Which::kBuy ? "buy" : "sell");
    StepPath(out, p, s.before, cols, w);
    out->append("\"/>");
  }
  if (cols.size() <= kMostMarks) {
    ChangeMarks(out, p, cols);
  } else {
    const int factor = kOverviewColumns / kSeriesColumns;
    const int together = static_cast<int>((cols.size() + kMostMarks - 1) / kMostMarks);
    ChangeMarks(out, p, s.thinned.Narrowed(factor * together));
  }
  SuspectMarks(out, p, s);
  out->append("</svg></figure>");
}

}  // namespace

// True when the ranges form one unbroken chain. 58.0 to 59.9 and 58.4 to 59.0 join, but adding
// 5.84 to 5.91 breaks the chain, as 58.0 is above 5.91. Ranges that just touch join, and so does a
// single range or none.
bool RangesJoin(std::vector<Range> ranges) {
  ranges.erase(std::remove_if(ranges.begin(), ranges.end(), [](const Range& r) { return !r.any; }),
               ranges.end());
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.lo < b.lo; });
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].lo > ranges[i - 1].hi) return false;
    // Carries the highest end so far. After 1 to 10 and 2 to 3, a range from 5 to 6 still joins,
    // because the 3 was raised to 10.
    ranges[i].hi = std::max(ranges[i].hi, ranges[i - 1].hi);
  }
  return true;
}

bool NoneFlattened(const std::vector<Range>& ranges, const Range& all) {
  const double span = all.hi - all.lo;
  for (const Range& r : ranges) {
    if (r.any && r.hi > r.lo && (r.hi - r.lo) * kFlattened < span) return false;
  }
  return true;
}

void SeriesSection(Writer* w, const History& h, YScale scale) {
  // Narrowed twice, once for the ranges and once to draw, so that only one
  // series' narrowed columns are held at a time.
  const int factor = kOverviewColumns / kSeriesColumns;
  bool shared = scale == YScale::kShared;
  Range all;
  if (scale != YScale::kOwn) {
    std::vector<Range> ranges;
    ranges.reserve(h.series.size());
    for (const Series& s : h.series) {
      ranges.push_back(SeriesRange(s.before, s.thinned.columns(), true));
      all.Add(ranges.back());
    }
    if (scale == YScale::kAuto) shared = RangesJoin(ranges) && NoneFlattened(ranges, all);
  }
  const Range y_all = all.Padded();
  const std::string time_axis = TimeAxis(kFrame, h.scale);

  std::string* out = &w->text;
  Put(out, "<section class=\"institutions\"><h2>Each institution</h2><p class=\"note\">{}</p>"
           "<div class=\"grid\" data-scale=\"{}\">\n",
      shared ? "Every chart has the same scale, so they can be compared by eye."
             : "Each chart has a scale of its own: the institutions' figures lie too far apart "
               "for one.",
      shared ? "shared" : "own");
  for (size_t i = 0; i < h.series.size(); ++i) {
    const Series& s = h.series[i];
    const std::vector<Column> cols = s.thinned.Narrowed(factor);
    SeriesChart(out, i, s, cols, shared ? y_all : SeriesRange(s.before, cols, true).Padded(),
                h.scale, time_axis);
    out->push_back('\n');
    w->Spill();
  }
  out->append("</div></section>");
}

}  // namespace report
