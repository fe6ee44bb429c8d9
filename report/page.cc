#include "report/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "report/dates.h"
#include "report/html.h"

namespace report {
namespace {

constexpr char kStyle[] = R"(
:root { color-scheme: light; --buy: #1f5fa8; --sell: #c2410c; --grid: #e2e4e8; --ink: #1d232b; --muted: #5b6470; }
* { box-sizing: border-box; }
body { margin: 0 auto; max-width: 1280px; padding: 1rem 1.25rem 2rem; color: var(--ink); background: #fff;
       font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", "DejaVu Sans", sans-serif; }
h1 { font-size: 1.5rem; margin: .2rem 0; }
h2 { font-size: 1.15rem; margin: 1.6rem 0 .5rem; }
.window, .note, footer { color: var(--muted); font-size: .9rem; }
.empty { font-size: 1.2rem; padding: 2rem; text-align: center; border: 1px dashed #b8bec6; border-radius: 6px; }
table.latest { border-collapse: collapse; width: 100%; font-variant-numeric: tabular-nums; }
table.latest th, table.latest td { padding: .35rem .6rem; border-bottom: 1px solid var(--grid); text-align: left; }
table.latest th { background: #f3f4f6; font-weight: 600; }
table.latest td.buy, table.latest td.sell, table.latest td.spread,
table.latest th.num { text-align: right; white-space: nowrap; }
td.best { background: #e7f6ec; font-weight: 700; }
.badge { display: inline-block; margin-left: .35rem; padding: 0 .35rem; border-radius: 3px; font-size: .75rem;
         font-weight: 600; background: #1e7a3c; color: #fff; }
figure { margin: 0; }
svg { display: block; width: 100%; height: auto; }
svg text { font-size: 11px; fill: var(--muted); }
.axis line, .axis path { stroke: #9aa1ab; }
.gridline { stroke: var(--grid); }
.line { fill: none; stroke-width: 1.6; stroke-linejoin: round; }
.line.buy { stroke: var(--buy); }
.line.sell { stroke: var(--sell); }
circle.b { fill: var(--buy); }
circle.s { fill: var(--sell); }
rect.span { fill: #000; fill-opacity: 0; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(380px, 1fr)); gap: 1rem 1.25rem; }
figure.series figcaption { font-weight: 600; margin-bottom: .2rem; }
figure.series figcaption small, .legend small { font-weight: 400; color: var(--muted); }
ul.legend { list-style: none; padding: 0; margin: .4rem 0 0; display: flex; flex-wrap: wrap; gap: .2rem 1rem; font-size: .85rem; }
ul.legend svg { display: inline-block; width: 18px; height: 8px; vertical-align: middle; margin-right: .3rem; }
)";

// Chart geometry in SVG user units; the plot's width is the column count,
// so one column is one unit.
struct Frame {
  double width, height;  // the whole viewBox
  double left, top, bottom;
  int columns;
  double right() const { return left + columns; }
};

constexpr Frame kOverview{800, 330, 64, 14, 290, kOverviewColumns};
constexpr Frame kSeries{430, 210, 58, 26, 178, kSeriesColumns};

template <typename... Args>
void Put(std::string* out, fmt::format_string<Args...> f, Args&&... args) {
  fmt::format_to(std::back_inserter(*out), f, std::forward<Args>(args)...);
}

void Text(std::string* out, std::string_view s) { AppendEscaped(out, s); }

std::string LocalTime(int64_t t) { return FormatLocal(t, "%Y-%m-%d %H:%M"); }

std::string IsoUTC(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  tm u{};
  gmtime_r(&tt, &u);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &u);
  return buf;
}

// A figure as the table shows it: the exact value in <data>, for machines.
void Figure(std::string* out, double v) {
  Put(out, "<data value=\"{}\">{}</data>", v, FormatFigure(v));
}

struct Range {
  double lo = 0, hi = 0;
  bool any = false;
  void Add(double v) {
    if (!any) {
      lo = hi = v;
      any = true;
    } else {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // Widened a little, so lines do not run along the frame, and never empty.
  Range Padded() const {
    Range r = *this;
    const double pad = hi > lo ? (hi - lo) * 0.08 : std::max(0.5, std::abs(lo) * 0.01);
    r.lo -= pad;
    r.hi += pad;
    return r;
  }
};

enum class Which { kBuy, kSell };

double Value(const Point& p, Which w) { return w == Which::kBuy ? p.buy : p.sell; }

struct Plot {
  const Frame& f;
  Range y;
  const Scale& scale;
  double Y(double v) const { return f.bottom - (v - y.lo) / (y.hi - y.lo) * (f.bottom - f.top); }
  // A change's position: its own time, in the chart's columns.
  double X(int64_t t) const { return f.left + scale.XOf(t) * f.columns / scale.width(); }
};

// The step line of one figure: flat until the next change, a vertical
// stroke through every column's low and high, flat to the window's end.
void StepPath(std::string* out, const Plot& p, const std::optional<Point>& before,
              const std::vector<Column>& cols, Which w) {
  bool started = false;
  if (before) {
    Put(out, "M{:.1f} {:.1f}", p.f.left, p.Y(Value(*before, w)));
    started = true;
  }
  for (const Column& c : cols) {
    if (c.n == 0) continue;
    const double x = p.X(c.first.t);
    if (started) {
      Put(out, "H{:.1f}V{:.1f}", x, p.Y(Value(c.first, w)));
    } else {
      Put(out, "M{:.1f} {:.1f}", x, p.Y(Value(c.first, w)));
      started = true;
    }
    if (c.n > 1) {
      const double lo = w == Which::kBuy ? c.buy_lo : c.sell_lo;
      const double hi = w == Which::kBuy ? c.buy_hi : c.sell_hi;
      Put(out, "V{:.1f}V{:.1f}V{:.1f}", p.Y(lo), p.Y(hi), p.Y(Value(c.last, w)));
    }
  }
  if (started) Put(out, "H{:.1f}", p.f.right());
}

void Axes(std::string* out, const Plot& p) {
  out->append("<g class=\"axis\">");
  for (const auto& [v, label] : FigureTicks(p.y.lo, p.y.hi, 4)) {
    const double y = p.Y(v);
    Put(out, "<line class=\"gridline\" x1=\"{:.1f}\" x2=\"{:.1f}\" y1=\"{:.1f}\" y2=\"{:.1f}\"/>",
        p.f.left, p.f.right(), y, y);
    Put(out, "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"end\">", p.f.left - 6, y + 4);
    Text(out, label);
    out->append("</text>");
  }
  const int most = p.f.columns >= 600 ? 8 : 4;
  double last_label = -1e9;
  for (const Tick& t : TimeTicks(p.scale.t0(), p.scale.t1(), most)) {
    const double x = p.X(t.t);
    Put(out, "<line x1=\"{:.1f}\" x2=\"{:.1f}\" y1=\"{:.1f}\" y2=\"{:.1f}\"/>", x, x, p.f.bottom,
        p.f.bottom + 4);
    // A label (about 60 units wide) only where it fits beside the last one
    // and inside the picture.
    if (x - last_label < 66 || x + 32 > p.f.width) continue;
    last_label = x;
    Put(out, "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">", x, p.f.bottom + 17);
    Text(out, t.label);
    out->append("</text>");
  }
  Put(out, "<path d=\"M{:.1f} {:.1f}V{:.1f}H{:.1f}\" fill=\"none\"/>", p.f.left, p.f.top,
      p.f.bottom, p.f.right());
  Put(out, "<text x=\"4\" y=\"{:.1f}\">DOP</text>", p.f.top + 4);
  out->append("</g>");
}

void Open(std::string* out, const Frame& f, std::string_view cls, std::string_view label,
          int64_t changes) {
  Put(out, "<svg class=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\"", cls, f.width, f.height);
  if (changes >= 0) Put(out, " data-changes=\"{}\"", changes);
  out->append(" aria-label=\"");
  Text(out, label);
  out->append("\" xmlns=\"http://www.w3.org/2000/svg\">");
}

// The legend of the buy and sell lines, at the chart's top right.
void SeriesLegend(std::string* out, const Frame& f) {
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
    if (c.n == 0) continue;
    if (c.n == 1) {
      const double x = p.X(c.first.t);
      out->append("<g class=\"change\"><title>");
      Text(out, LocalTime(c.first.t));
      Put(out, " · buy {} · sell {}</title>", FormatFigure(c.first.buy), FormatFigure(c.first.sell));
      Put(out, "<circle class=\"b\" cx=\"{0:.1f}\" cy=\"{1:.1f}\" r=\"2.5\"/>"
               "<circle class=\"s\" cx=\"{0:.1f}\" cy=\"{2:.1f}\" r=\"2.5\"/></g>",
          x, p.Y(c.first.buy), p.Y(c.first.sell));
      continue;
    }
    const double x = p.X(c.first.t);
    const double top = p.Y(std::max(c.buy_hi, c.sell_hi));
    const double bottom = p.Y(std::min(c.buy_lo, c.sell_lo));
    Put(out, "<g class=\"changes\" data-n=\"{}\"><title>{} changes, ", c.n, c.n);
    Text(out, LocalTime(c.first.t));
    out->append(" to ");
    Text(out, LocalTime(c.last.t));
    Put(out, " · buy {} to {} · sell {} to {}</title>", FormatFigure(c.buy_lo),
        FormatFigure(c.buy_hi), FormatFigure(c.sell_lo), FormatFigure(c.sell_hi));
    Put(out, "<rect class=\"span\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"1.5\" height=\"{:.1f}\"/></g>",
        x - 0.75, top - 2, bottom - top + 4);
  }
}

void SeriesRange(Range* r, const Series& s, const std::vector<Column>& cols, bool buy) {
  if (s.before) {
    if (buy) r->Add(s.before->buy);
    r->Add(s.before->sell);
  }
  for (const Column& c : cols) {
    if (c.n == 0) continue;
    if (buy) {
      r->Add(c.buy_lo);
      r->Add(c.buy_hi);
    }
    r->Add(c.sell_lo);
    r->Add(c.sell_hi);
  }
}

std::string Label(const Series& s) { return s.name + " (" + s.parser + ")"; }

// A colour per series, hues spread by the golden angle.
std::string Colour(size_t i) {
  return fmt::format("hsl({:.0f},70%,{}%)", std::fmod(static_cast<double>(i) * 137.508, 360.0),
                     i % 2 ? 34 : 44);
}

void LatestTable(std::string* out, const History& h) {
  double best_buy = -INFINITY, best_sell = INFINITY;
  for (const Series& s : h.series) {
    best_buy = std::max(best_buy, s.latest.buy);
    best_sell = std::min(best_sell, s.latest.sell);
  }
  out->append(
      "<section><h2>Latest figures</h2><table class=\"latest\"><thead><tr>"
      "<th>Institution</th><th>Source</th><th class=\"num\">Buy</th><th class=\"num\">Sell</th>"
      "<th class=\"num\">Spread</th><th>Last changed</th></tr></thead><tbody>");
  for (const Series& s : h.series) {
    out->append("<tr><td class=\"name\">");
    Text(out, s.name);
    out->append("</td><td class=\"source\">");
    Text(out, s.parser);
    const bool bb = s.latest.buy == best_buy, bs = s.latest.sell == best_sell;
    out->append(bb ? "</td><td class=\"buy best\">" : "</td><td class=\"buy\">");
    Figure(out, s.latest.buy);
    if (bb) out->append("<span class=\"badge\">best buy</span>");
    out->append(bs ? "</td><td class=\"sell best\">" : "</td><td class=\"sell\">");
    Figure(out, s.latest.sell);
    if (bs) out->append("<span class=\"badge\">best sell</span>");
    out->append("</td><td class=\"spread\">");
    // Rounded past the figures' own decimals: 59.56 - 58.53 reads 1.03.
    Figure(out, std::round((s.latest.sell - s.latest.buy) * 1e6) / 1e6);
    Put(out, "</td><td class=\"changed\"><time datetime=\"{}\">", IsoUTC(s.latest.t));
    Text(out, LocalTime(s.latest.t));
    out->append("</time></td></tr>");
  }
  out->append(
      "</tbody></table><p class=\"note\">Buy: what the institution pays for one dollar (the "
      "highest is best); sell: what it asks for one (the lowest is best); spread: sell minus "
      "buy.</p></section>");
}

void Overview(std::string* out, const History& h) {
  Range r;
  for (const Series& s : h.series) SeriesRange(&r, s, s.thinned.columns(), false);
  const Plot p{kOverview, r.Padded(), h.scale};
  out->append("<section><h2>Sell figures over the window</h2><figure class=\"overview\">");
  Open(out, kOverview, "chart overview", "Sell figure of every institution", -1);
  Axes(out, p);
  for (size_t i = 0; i < h.series.size(); ++i) {
    const Series& s = h.series[i];
    Put(out, "<path class=\"line\" stroke=\"{}\" d=\"", Colour(i));
    StepPath(out, p, s.before, s.thinned.columns(), Which::kSell);
    out->append("\"><title>");
    Text(out, Label(s));
    Put(out, ": sell {} since ", FormatFigure(s.latest.sell));
    Text(out, LocalTime(s.latest.t));
    out->append("</title></path>");
  }
  out->append("</svg><figcaption><ul class=\"legend\">");
  for (size_t i = 0; i < h.series.size(); ++i) {
    Put(out, "<li><svg viewBox=\"0 0 18 8\" aria-hidden=\"true\"><rect width=\"18\" height=\"8\" "
             "fill=\"{}\"/></svg>",
        Colour(i));
    Text(out, h.series[i].name);
    out->append(" <small>");
    Text(out, h.series[i].parser);
    out->append("</small></li>");
  }
  out->append("</ul></figcaption></figure></section>");
}

void SeriesChart(std::string* out, const Series& s, const Scale& scale) {
  const std::vector<Column> cols = s.thinned.Narrowed(kOverviewColumns / kSeriesColumns);
  Range r;
  SeriesRange(&r, s, cols, true);
  const Plot p{kSeries, r.Padded(), scale};
  out->append("<figure class=\"series\"><figcaption>");
  Text(out, s.name);
  out->append(" <small>");
  Text(out, s.parser);
  out->append("</small></figcaption>");
  Open(out, kSeries, "chart", "Buy and sell figures of " + Label(s), s.changes);
  Axes(out, p);
  SeriesLegend(out, kSeries);
  for (Which w : {Which::kBuy, Which::kSell}) {
    Put(out, "<path class=\"line {}\" d=\"", w == Which::kBuy ? "buy" : "sell");
    StepPath(out, p, s.before, cols, w);
    out->append("\"/>");
  }
  ChangeMarks(out, p, cols);
  out->append("</svg></figure>");
}

}  // namespace

std::string RenderPage(const History& h, int64_t now) {
  std::string out;
  out.reserve(64 * 1024 + h.series.size() * 48 * 1024);
  out.append(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      // An empty icon of its own, so browsers do not ask the server for one.
      "<link rel=\"icon\" href=\"data:,\">"
      "<title>US dollar rates in Dominican pesos</title><style>");
  out.append(kStyle);
  out.append("</style></head><body><header><h1>US dollar rates in Dominican pesos</h1>"
             "<p class=\"window\">From ");
  Text(&out, LocalTime(h.scale.t0()));
  out.append(" to ");
  Text(&out, LocalTime(h.scale.t1() - 1));  // the window's end is not in it
  out.append(" · times in ");
  Text(&out, FormatLocal(now, "%Z (UTC%z)"));
  out.append(" · made ");
  Text(&out, LocalTime(now));
  out.append("</p></header>\n");
  if (h.series.empty()) {
    out.append("<p class=\"empty\">No history yet: the store holds no rates for this window.</p>");
  } else {
    LatestTable(&out, h);
    out.push_back('\n');
    Overview(&out, h);
    out.append("\n<section><h2>Each institution</h2><div class=\"grid\">\n");
    for (const Series& s : h.series) {
      SeriesChart(&out, s, h.scale);
      out.push_back('\n');
    }
    out.append("</div></section>");
  }
  if (h.unreadable > 0) {
    Put(&out, "<footer><p>{} stored rows could not be read (a time or figure in another form, "
              "or no institution) and are left out.</p></footer>",
        h.unreadable);
  }
  out.append("</body></html>\n");
  return out;
}

}  // namespace report
