#include "report/market_chart.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "report/chart.h"
#include "report/html.h"
#include "report/market.h"
#include "report/page.h"

namespace report {
namespace {

// Its text is drawn at 20 units on narrow screens, where it is scaled down.
constexpr Frame kFrame{800, 334, 64, 14, 290, kOverviewColumns, 10, 6, 20.0 / 11};

// In the order chosen institutions take them: apart from each other in hue
// and lightness, and from the bands' blue and orange and the reference's
// near-black.
constexpr const char* kPalette[] = {"#009e73", "#cc2f9a", "#7b3fc4", "#c99400", "#0aa5c9",
                                    "#6b4423", "#e8513a", "#4d7c0f", "#8896a8", "#1a3d8f"};

// Two series may share a name and differ in parser, so a title carries both.
std::string Label(const Series& s) { return s.name + " (" + s.parser + ")"; }

// These three let one path routine serve both sides; a value other than kBuy reads the sell band.
double BandLo(const MarketStep& m, Which w) { return w == Which::kBuy ? m.buy.lo : m.sell.lo; }
double BandHi(const MarketStep& m, Which w) { return w == Which::kBuy ? m.buy.hi : m.sell.hi; }
double BandMid(const MarketStep& m, Which w) { return w == Which::kBuy ? m.buy.mid : m.sell.mid; }

// The band from the lowest to the highest figure, as one closed shape of
// steps: along the top from the left, back along the bottom.
void BandPath(std::string* out, const Plot& p, const std::vector<MarketStep>& steps, Which w) {
  const int width = p.scale.width();
  // H before V holds the old level up to the new step's column, then jumps. With a highest of 59
  // from column 0 and 60 from column 10, the edge runs flat at 59 to column 10 and rises there,
  // with no slope between.
  for (size_t i = 0; i < steps.size(); ++i) {
    const double x = p.ColumnX(steps[i].x, width);
    const double y = p.Y(BandHi(steps[i], w));
    if (i == 0) {
      Put(out, "M{:.1f} {:.1f}", x, y);
    } else {
      Put(out, "H{:.1f}V{:.1f}", x, y);
    }
  }
  // The last step has no successor to end it, so it is carried to the plot's right edge.
  Put(out, "H{:.1f}", p.f.right());
  // Going back, V comes first: it drops to this step's lowest, and H then runs to the column where
  // the step began, which is where the one before it ends. The test precedes the decrement, so the
  // unsigned index stops after 0 without wrapping.
  for (size_t i = steps.size(); i-- > 0;) {
    Put(out, "V{:.1f}H{:.1f}", p.Y(BandLo(steps[i], w)), p.ColumnX(steps[i].x, width));
  }
  // Closes the shape up the left side, from the first step's lowest to its highest.
  out->append("Z");
}

// An open line with the same H-then-V stepping as the band's top. Like BandPath it needs at least
// one step: without one the path would lack its opening M.
void MedianPath(std::string* out, const Plot& p, const std::vector<MarketStep>& steps, Which w) {
  const int width = p.scale.width();
  for (size_t i = 0; i < steps.size(); ++i) {
    const double x = p.ColumnX(steps[i].x, width);
    const double y = p.Y(BandMid(steps[i], w));
    if (i == 0) {
      Put(out, "M{:.1f} {:.1f}", x, y);
    } else {
      Put(out, "H{:.1f}V{:.1f}", x, y);
    }
  }
  Put(out, "H{:.1f}", p.f.right());
}

// Buy is appended last, so it is painted over sell where the two cross.
void Lines(std::string* out, const Plot& p, const Series& s, const char* cls) {
  for (Which w : {Which::kSell, Which::kBuy}) {
    Put(out, "<path class=\"{} {}\" d=\"", cls, w == Which::kBuy ? "buy" : "sell");
    StepPath(out, p, s.before, s.thinned.columns(), w);
    out->append("\"/>");
  }
}

// A median may fall between two figures: shown to the figures' decimals.
std::string Median(double v) { return FormatFigure(std::round(v * 1e4) / 1e4); }

// The caller must have a step to pass.
void Summary(std::string* out, const MarketStep& m) {
  Put(out,
      "<p class=\"note\">At the window's end, across {} institution{}: buy from {} to {} "
      "(median {}), sell from {} to {} (median {}).</p>",
      m.institutions, m.institutions == 1 ? "" : "s", FormatFigure(m.buy.lo), FormatFigure(m.buy.hi), Median(m.buy.mid),
      FormatFigure(m.sell.lo), FormatFigure(m.sell.hi), Median(m.sell.mid));
}

}  // namespace

void MarketSection(Writer* w, const History& h, const Choice& choice,
                   const std::vector<MarketStep>& steps) {
  std::string* out = &w->text;
  std::vector<bool> member(h.series.size());
  std::vector<int> colour(h.series.size(), -1);
  for (size_t i = 0; i < h.series.size(); ++i) member[i] = !IsReference(h.series[i]);
  int next = 0;
  for (size_t i : choice.chosen) colour[i] = next++;
  for (size_t i = 0; i < h.series.size(); ++i) {
    if (member[i] && colour[i] < 0) colour[i] = next++;
  }
  std::vector<bool> chosen(h.series.size(), false);
  for (size_t i : choice.chosen) chosen[i] = true;

  Range y;
  for (const MarketStep& m : steps) {
    y.Add(m.buy.lo);
    y.Add(m.buy.hi);
    y.Add(m.sell.lo);
    y.Add(m.sell.hi);
  }
  bool reference = false;
  for (const Series& s : h.series) {
    if (!IsReference(s)) continue;
    reference = true;
    y.Add(SeriesRange(s.before, s.thinned.columns(), true));
  }
  const Plot p{kFrame, y.Padded(), h.scale};

  out->append("<section class=\"market\"><h2>The market over the window</h2>"
              "<figure class=\"overview\">");
  OpenSvg(out, kFrame, "chart overview",
          "Buy and sell figures across institutions, with the chosen ones drawn over them", -1);
  Axes(out, p, TimeAxis(kFrame, h.scale));
  if (!steps.empty()) {
    out->append("<g class=\"market\">");
    for (Which which : {Which::kBuy, Which::kSell}) {
      const char* name = which == Which::kBuy ? "buy" : "sell";
      Put(out, "<path class=\"band {}\" d=\"", name);
      BandPath(out, p, steps, which);
      Put(out, "\"><title>{}: lowest to highest across institutions</title></path>", name);
      Put(out, "<path class=\"median {}\" d=\"", name);
      MedianPath(out, p, steps, which);
      Put(out, "\"><title>{}: median across institutions</title></path>", name);
    }
    out->append("</g>");
  }
  for (const Series& s : h.series) {
    if (!IsReference(s)) continue;
    out->append("<g class=\"reference\"><title>");
    AppendEscaped(out, Label(s));
    out->append(": reference rate</title>");
    Lines(out, p, s, "ref");
    out->append("</g>");
  }
  w->Spill();
  out->append("<g class=\"picks\">");
  for (size_t i = 0; i < h.series.size(); ++i) {
    if (!member[i]) continue;
    const Series& s = h.series[i];
    Put(out, "<g class=\"pick{}\" data-key=\"{}\" stroke=\"{}\"><title>", chosen[i] ? "" : " off",
        i, kPalette[colour[i] % std::size(kPalette)]);
    AppendEscaped(out, Label(s));
    Put(out, ": sell {} · buy {} since ", FormatFigure(s.latest.sell), FormatFigure(s.latest.buy));
    AppendEscaped(out, LocalTime(s.latest.t));
    out->append("</title>");
    Lines(out, p, s, "inst");
    out->append("</g>");
    w->Spill();
  }
  out->append("</g></svg><figcaption><ul class=\"legend key\">"
              "<li><span class=\"swatch band sell\"></span>sell, lowest to highest</li>"
              "<li><span class=\"swatch band buy\"></span>buy, lowest to highest</li>"
              "<li><span class=\"swatch line dotted\"></span>median</li>");
  if (reference) {
    out->append("<li><span class=\"swatch line dashed ref\"></span>central bank reference "
                "rate</li>");
  }
  out->append("<li>chosen institutions: solid sell, dashed buy</li></ul>"
              "<p class=\"note with-script\">Tick institutions to draw them over the market.</p>"
              "<ul class=\"legend picker\">");
  // The chosen first, in their order: without the script, the legend of
  // what is drawn; with it, at the top of the list.
  std::vector<size_t> order = choice.chosen;
  for (size_t i = 0; i < h.series.size(); ++i) {
    if (member[i] && !chosen[i]) order.push_back(i);
  }
  for (size_t i : order) {
    const Series& s = h.series[i];
    Put(out, "<li class=\"pick{}\" data-key=\"{}\"><label><input type=\"checkbox\"{}> "
             "<span class=\"swatch line\" style=\"color:{}\"></span>",
        chosen[i] ? "" : " off", i, chosen[i] ? " checked" : "",
        kPalette[colour[i] % std::size(kPalette)]);
    AppendEscaped(out, s.name);
    out->append(" <small>");
    AppendEscaped(out, s.parser);
    out->append("</small></label></li>");
    w->Spill();
  }
  out->append("</ul><noscript><p class=\"note\">Scripts are off: the chosen institutions are "
              "drawn; with scripts on, others can be ticked.</p></noscript>");
  if (!steps.empty()) Summary(out, steps.back());
  out->append("</figcaption></figure></section>");
}

}  // namespace report
