#include "report/chart.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "report/html.h"

namespace report {
namespace {

// About how wide a label of `text` is at the charts' 11-unit font.
double LabelWidth(std::string_view text) { return 6.4 * static_cast<double>(text.size()) + 2; }

// Only the text is escaped; cls and anchor go in as they are and must be plain attribute values.
void Label(std::string* out, double x, double y, const char* anchor, std::string_view cls,
           std::string_view text) {
  Put(out, "<text class=\"{}\" x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"{}\">", cls, x, y, anchor);
  AppendEscaped(out, text);
  out->append("</text>");
}

}  // namespace

// The first value sets both ends, so lo and hi mean nothing until any is true.
void Range::Add(double v) {
  if (!any) {
    lo = hi = v;
    any = true;
  } else {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
}

// An empty range is skipped, or its unset ends would widen this one.
void Range::Add(const Range& r) {
  if (!r.any) return;
  Add(r.lo);
  Add(r.hi);
}

Range Range::Padded() const {
  // With no figures the axis still needs some height, so a fixed range stands in.
  if (!any) return Range{57.5, 60.5, true};
  Range r = *this;
  // 58.00 to 59.50 gains 0.12 at each end. A flat range would have no height, so 58.10 alone gains
  // 0.581, and 20.00 gains the minimum of 0.5.
  const double pad = hi > lo ? (hi - lo) * 0.08 : std::max(0.5, std::abs(lo) * 0.01);
  r.lo -= pad;
  r.hi += pad;
  return r;
}

// Seconds are dropped, so changes within one minute read alike.
std::string LocalTime(int64_t t) { return FormatLocal(t, "%Y-%m-%d %H:%M"); }

// gmtime_r ignores TZ, which is what makes the literal Z true.
std::string IsoUTC(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  tm u{};
  gmtime_r(&tt, &u);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &u);
  return buf;
}

// A negative count leaves data-changes out, while zero is written. Size comes from the viewBox
// alone, so the style sheet can scale the drawing.
void OpenSvg(std::string* out, const Frame& f, std::string_view cls, std::string_view label,
             int64_t changes) {
  Put(out, "<svg class=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\"", cls, f.width, f.height);
  if (changes >= 0) Put(out, " data-changes=\"{}\"", changes);
  out->append(" aria-label=\"");
  AppendEscaped(out, label);
  out->append("\" xmlns=\"http://www.w3.org/2000/svg\">");
}

std::string TimeAxis(const Frame& f, const Scale& scale) {
  struct Shown {
    double x;
    const char* anchor;
    double w;  // at the charts' own size
    std::string label, context;
    bool alt = false;
  };
  std::string out = "<g class=\"time\">";
  std::vector<Shown> shown;
  double taken = -1e9;  // the right end of the last label shown
  std::string context;  // the second line last shown
  for (const Tick& t : TimeTicks(scale.t0(), scale.t1(), f.most_ticks)) {
    const double x = f.left + scale.XOf(t.t) * f.columns / scale.width();
    Put(&out, "<line x1=\"{0:.1f}\" x2=\"{0:.1f}\" y1=\"{1:.1f}\" y2=\"{2:.1f}\"/>", x, f.bottom,
        f.bottom + 4);
    const bool with_context = !t.context.empty() && (shown.empty() || t.context != context);
    const double w = std::max(LabelWidth(t.label), with_context ? LabelWidth(t.context) : 0.0);
    // Centred under the tick, or ending at it by the right edge, or
    // starting at it by the left one; left out where there is no room.
    // By the edges, as wide as the label may be drawn.
    const double widest = w * f.narrow_text;
    const char* anchor = "middle";
    double from = x - w / 2;
    if (x + widest / 2 > f.width - 2) {
      anchor = "end";
      from = x - w;
    } else if (x - widest / 2 < 2) {
      anchor = "start";
      from = x;
    }
    if (from < taken + 8 || from < 0) continue;
    taken = from + w;
    shown.push_back({x, anchor, w, t.label, with_context ? t.context : ""});
    if (with_context) context = t.context;
  }
  // On narrow screens the text is larger: labels that would meet there are
  // "alt", for the style to leave out; never one with a second line, which
  // says what the others leave out.
  auto span = [&](const Shown& l) {
    const double w = l.w * f.narrow_text;
    const double from = l.anchor[0] == 'm' ? l.x - w / 2 : l.anchor[0] == 'e' ? l.x - w : l.x;
    return std::make_pair(from, from + w);
  };
  std::vector<size_t> kept;
  for (size_t i = 0; i < shown.size(); ++i) {
    while (!kept.empty() &&
           span(shown[kept.back()]).second + 8 * f.narrow_text > span(shown[i]).first) {
      if (!shown[i].context.empty() && shown[kept.back()].context.empty()) {
        shown[kept.back()].alt = true;
        kept.pop_back();
        continue;
      }
      shown[i].alt = shown[i].context.empty();
      break;
    }
    if (!shown[i].alt) kept.push_back(i);
  }
  for (const Shown& l : shown) {
    Label(&out, l.x, f.bottom + 16, l.anchor, l.alt ? "time alt" : "time", l.label);
    if (!l.context.empty()) Label(&out, l.x, f.bottom + 29, l.anchor, "time context", l.context);
  }
  out.append("</g>");
  return out;
}

// time_axis is finished markup and goes in unescaped.
void Axes(std::string* out, const Plot& p, std::string_view time_axis) {
  out->append("<g class=\"axis\">");
  for (const auto& [v, label] : FigureTicks(p.y.lo, p.y.hi, p.f.most_figures)) {
    const double y = p.Y(v);
    Put(out, "<line class=\"gridline\" x1=\"{:.1f}\" x2=\"{:.1f}\" y1=\"{:.1f}\" y2=\"{:.1f}\"/>",
        p.f.left, p.f.right(), y, y);
    Label(out, p.f.left - 6, y + 4, "end", "figure", label);
  }
  out->append(time_axis);
  Put(out, "<path d=\"M{:.1f} {:.1f}V{:.1f}H{:.1f}\" fill=\"none\"/>", p.f.left, p.f.top,
      p.f.bottom, p.f.right());
  Put(out, "<text x=\"4\" y=\"{:.1f}\">DOP</text>", p.f.top + 4);
  out->append("</g>");
}

// Writes path data only, for the caller's d attribute. Columns must be in time order. The figure
// in before holds from the left edge to the first change; without it the line starts at that
// change.
void StepPath(std::string* out, const Plot& p, const std::optional<Point>& before,
              const std::vector<Column>& cols, Which w) {
  bool started = false;
  if (before) {
    Put(out, "M{:.1f} {:.1f}", p.f.left, p.Y(Value(*before, w)));
    started = true;
  }
  for (const Column& c : cols) {
    const double x = p.X(c.first.t);
    if (started) {
      // Across first, then up or down, so the old figure holds until the moment of change.
      Put(out, "H{:.1f}V{:.1f}", x, p.Y(Value(c.first, w)));
    } else {
      Put(out, "M{:.1f} {:.1f}", x, p.Y(Value(c.first, w)));
      started = true;
    }
    // Several changes share this x, so the line sweeps their low and high, then stops at the last
    // figure, from which the next step must leave.
    if (c.n > 1) {
      Put(out, "V{:.1f}V{:.1f}V{:.1f}", p.Y(Low(c, w)), p.Y(High(c, w)), p.Y(Value(c.last, w)));
    }
  }
  if (started) Put(out, "H{:.1f}", p.f.right());
}

// Includes before because StepPath draws it too. With buy false only the sell figures count; with
// no input the range stays empty.
Range SeriesRange(const std::optional<Point>& before, const std::vector<Column>& cols, bool buy) {
  Range r;
  if (before) {
    if (buy) r.Add(before->buy);
    r.Add(before->sell);
  }
  for (const Column& c : cols) {
    if (buy) {
      r.Add(c.buy_lo);
      r.Add(c.buy_hi);
    }
    r.Add(c.sell_lo);
    r.Add(c.sell_hi);
  }
  return r;
}

void BuySellLegend(std::string* out, const Frame& f) {
  // With the right edge at 700, the buy sample runs from 590 to 608 and the sell sample from 646
  // to 664.
  const double x = f.right() - 110, y = 12;
  Put(out,
      "<g class=\"legend\"><line class=\"line buy\" x1=\"{0:.1f}\" x2=\"{1:.1f}\" y1=\"{2}\" y2=\"{2}\"/>"
      "<text x=\"{3:.1f}\" y=\"{4}\">buy</text>"
      "<line class=\"line sell\" x1=\"{5:.1f}\" x2=\"{6:.1f}\" y1=\"{2}\" y2=\"{2}\"/>"
      "<text x=\"{7:.1f}\" y=\"{4}\">sell</text></g>",
      x, x + 18, y, x + 22, y + 4, x + 56, x + 74, x + 78);
}

void ChangeMarks(std::string* out, const Plot& p, const std::vector<Column>& cols) {
  for (const Column& c : cols) {
    const double x = p.X(c.first.t);
    if (c.n == 1) {
      out->append("<g class=\"change\"><title>");
      AppendEscaped(out, LocalTime(c.first.t));
      Put(out, " · buy {} · sell {}</title>", FormatFigure(c.first.buy), FormatFigure(c.first.sell));
      Put(out, "<circle class=\"b\" cx=\"{0:.1f}\" cy=\"{1:.1f}\" r=\"2.5\"/>"
               "<circle class=\"s\" cx=\"{0:.1f}\" cy=\"{2:.1f}\" r=\"2.5\"/></g>",
          x, p.Y(c.first.buy), p.Y(c.first.sell));
      continue;
    }
    const double top = p.Y(std::max(c.buy_hi, c.sell_hi));
    const double bottom = p.Y(std::min(c.buy_lo, c.sell_lo));
    Put(out, "<g class=\"changes\" data-n=\"{}\"><title>{} changes, ", c.n, c.n);
    AppendEscaped(out, LocalTime(c.first.t));
    out->append(" to ");
    AppendEscaped(out, LocalTime(c.last.t));
    Put(out, " · buy {} to {} · sell {} to {}</title>", FormatFigure(c.buy_lo),
        FormatFigure(c.buy_hi), FormatFigure(c.sell_lo), FormatFigure(c.sell_hi));
    // As wide as the changes it holds lie apart, for the hover to find.
    const double width = std::max(1.5, p.X(c.last.t) - x + 1.5);
    Put(out, "<rect class=\"span\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\"/></g>",
        x - 0.75, top - 2, width, bottom - top + 4);
  }
}

}  // namespace report
