#include "report/page.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "report/assets.h"
#include "report/chart.h"
#include "report/dates.h"
#include "report/html.h"
#include "report/check.h"
#include "report/market.h"
#include "report/market_chart.h"
#include "report/pick.h"
#include "report/series_charts.h"

namespace report {
namespace {

// Names, paths and other data go through here to be escaped; fixed markup is appended directly.
void Text(std::string* out, std::string_view s) { AppendEscaped(out, s); }

// The attribute carries UTC for machines, the text local time for readers.
void Time(std::string* out, int64_t t) {
  Put(out, "<time datetime=\"{}\">", IsoUTC(t));
  Text(out, LocalTime(t));
  out->append("</time>");
}

// A figure as the table shows it: the exact value in <data>, for machines.
void Figure(std::string* out, double v) {
  Put(out, "<data value=\"{}\">{}</data>", v, FormatFigure(v));
}

const char* StateClass(State s) { return StateName(s); }

// What a run's figures say, for a cell: "ok 2024-02-09 14:30", "failed
// 2024-02-09 14:30, last success 2024-02-08 09:00 (12 in a row)".
void RunCell(std::string* out, const TaskRun* run, int64_t now) {
  // `run` may be null, when no task matches a parser. The unknown case returns before reading it;
  // the other states go on to read last_run, so StateOf may give them only for a run that has one.
  const State state = StateOf(run, now);
  switch (state) {
    case State::kUnknown:
      out->append("<span class=\"state\">unknown</span> no metrics file for this source");
      return;
    case State::kOk:
      out->append("<span class=\"state\">ok</span> checked ");
      break;
    case State::kLate:
      out->append("<span class=\"state\">late</span> not checked since ");
      break;
    case State::kFailing:
      out->append("<span class=\"state\">failing</span> last run ");
      break;
  }
  Time(out, static_cast<int64_t>(*run->last_run));
  if (state != State::kFailing) return;
  out->append(", last success ");
  // A missing time and a zero one both read as never.
  if (run->last_success.value_or(0) > 0) {
    Time(out, static_cast<int64_t>(*run->last_success));
  } else {
    out->append("never");
  }
  if (run->failures_in_a_row) Put(out, " ({} failed in a row)", *run->failures_in_a_row);
}

// How long ago, shortly: "12 min", "5 h", "3 days".
std::string Age(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " days";
}

// What the table and the summary know of each series.
struct Standing {
  bool suspect = false, stale = false, unchecked = false;  // unchecked: --metrics says not ok
  int64_t age = 0;                                       // of its latest figures
  bool Eligible() const { return !suspect && !stale && !unchecked; }
};

struct Figures {
  std::vector<Standing> standing;  // by series
  // The best buy and sell among the eligible offers; npos when none.
  size_t best_buy = std::string::npos, best_sell = std::string::npos;
  std::vector<size_t> order;  // best buy first, then the others, the suspect last
};

Figures Assess(const History& h, const PageOptions& o) {
  Figures f;
  const int64_t end = std::min(o.now, h.scale.t1());
  f.standing.resize(h.series.size());
  for (size_t i = 0; i < h.series.size(); ++i) {
    const Series& s = h.series[i];
    Standing& st = f.standing[i];
    st.suspect = !s.latest_why.empty();
    st.age = end - s.latest.t;
    st.stale = st.age > kStaleAfter;
    st.unchecked = o.freshness && StateOf(o.freshness->Find(s.parser), o.now) != State::kOk;
    if (IsReference(s) || !st.Eligible()) continue;
    if (f.best_buy == std::string::npos || s.latest.buy > h.series[f.best_buy].latest.buy) {
      f.best_buy = i;
    }
    if (f.best_sell == std::string::npos || s.latest.sell < h.series[f.best_sell].latest.sell) {
      f.best_sell = i;
    }
  }
  for (size_t i = 0; i < h.series.size(); ++i) {
    if (!IsReference(h.series[i])) f.order.push_back(i);
  }
  auto rank = [&](size_t i) { return f.standing[i].suspect ? 2 : f.standing[i].Eligible() ? 0 : 1; };
  std::stable_sort(f.order.begin(), f.order.end(), [&](size_t a, size_t b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return h.series[a].latest.buy > h.series[b].latest.buy;
  });
  return f;
}

// The kind of an institution, by its name: banks (banco, bank, and the
// banks named without it), exchange agents (cambio, remesas, divisas,
// express, transfer), others (savings and loan associations, credit firms).
const char* KindOf(std::string_view name) {
  auto has = [&](std::string_view w) { return name.find(w) != std::string_view::npos; };
  if (name.starts_with("banco") || has("bank") || name == "banreservas" || name == "banesco" ||
      name == "bhd") {
    return "bank";
  }
  if (has("cambio") || has("remesas") || has("divisas") || has("express") || has("transfer")) {
    return "agent";
  }
  return "other";
}

void Row(std::string* out, size_t i, const Series& s, const Figures& f, const PageOptions& o) {
  const bool ref = IsReference(s);
  const Standing& st = f.standing[i];
  std::string cls = ref ? "reference" : "";
  if (st.suspect) cls += " suspect";
  if (st.stale) cls += " stale";
  Put(out, "<tr id=\"row-{}\" class=\"{}\" data-kind=\"{}\"><td class=\"name\" data-sort=\"", i,
      cls, ref ? "reference" : KindOf(s.name));
  Text(out, s.name);
  Put(out, "\"><a href=\"#chart-{}\">", i);
  Text(out, s.name);
  out->append("</a>");
  if (ref) out->append("<span class=\"badge ref\">reference rate</span>");
  if (st.suspect) {
    out->append("<span class=\"badge suspect\">suspect: ");
    Text(out, s.latest_why);
    out->append("</span>");
  }
  if (st.stale) Put(out, "<span class=\"badge stale\">stale: {}</span>", Age(st.age));
  const bool bb = i == f.best_buy, bs = i == f.best_sell;
  out->append(bb ? "</td><td class=\"buy best\" data-label=\"Buy\">"
                 : "</td><td class=\"buy\" data-label=\"Buy\">");
  Figure(out, s.latest.buy);
  if (bb) out->append("<span class=\"badge\">best buy</span>");
  out->append(bs ? "</td><td class=\"sell best\" data-label=\"Sell\">"
                 : "</td><td class=\"sell\" data-label=\"Sell\">");
  Figure(out, s.latest.sell);
  if (bs) out->append("<span class=\"badge\">best sell</span>");
  out->append("</td><td class=\"spread\" data-label=\"Spread\">");
  // Rounded past the figures' own decimals: 59.56 - 58.53 reads 1.03.
  Figure(out, std::round((s.latest.sell - s.latest.buy) * 1e6) / 1e6);
  out->append("</td><td class=\"source\" data-label=\"Source\">");
  Text(out, s.parser);
  Put(out, "</td><td class=\"changed\" data-label=\"Last changed\" data-sort=\"{}\">",
      s.latest.t);
  Time(out, s.latest.t);
  Put(out, " <span class=\"age\">({} ago)</span></td>", Age(st.age));
  if (o.freshness) {
    const TaskRun* run = o.freshness->Find(s.parser);
    const State state = StateOf(run, o.now);
    Put(out, "<td class=\"checked {}\" data-sort=\"{}\">", StateClass(state),
        static_cast<int>(state));
    RunCell(out, run, o.now);
    out->append("</td>");
  }
  out->append("</tr>\n");
}

void FiguresTable(Writer* w, const History& h, const Figures& f, const PageOptions& o) {
  std::string* out = &w->text;
  out->append("<section class=\"figures\"><h2>");
  if (h.scale.t1() <= o.now) {
    out->append("Figures at ");
    Text(out, LocalTime(h.scale.t1() - 1));
  } else {
    out->append("Latest figures");
  }
  out->append(
      "</h2><p class=\"with-script filter\">Show: "
      "<label><input type=\"radio\" name=\"kind\" value=\"\" checked> all</label> "
      "<label><input type=\"radio\" name=\"kind\" value=\"bank\"> banks</label> "
      "<label><input type=\"radio\" name=\"kind\" value=\"agent\"> exchange agents</label> "
      "<label><input type=\"radio\" name=\"kind\" value=\"other\"> others</label> "
      "<small>(known by name: banks are named banco or bank, or Banreservas, Banesco or BHD; "
      "exchange agents cambio, remesas, divisas, express or transfer; others are savings and "
      "loan associations and the rest)</small></p>"
      "<table class=\"latest cards\"><thead><tr><th data-sort=\"text\">Institution</th>"
      "<th class=\"num\" data-sort=\"num\">Buy</th><th class=\"num\" data-sort=\"num\">Sell</th>"
      "<th class=\"num\" data-sort=\"num\">Spread</th><th data-sort=\"text\">Source</th>"
      "<th data-sort=\"num\">Last changed</th>");
  if (o.freshness) out->append("<th data-sort=\"num\">Checked</th>");
  out->append("</tr></thead>");
  bool open = false;
  for (size_t i = 0; i < h.series.size(); ++i) {
    if (!IsReference(h.series[i])) continue;
    if (!open) out->append("<tbody class=\"reference\">");
    open = true;
    Row(out, i, h.series[i], f, o);
  }
  if (open) out->append("</tbody>");
  if (!f.order.empty()) {
    out->append("<tbody class=\"offers\">");
    for (size_t i : f.order) {
      Row(out, i, h.series[i], f, o);
      w->Spill();
    }
    out->append("</tbody>");
  }
  Put(out,
      "</table><p class=\"note\">Buy: what the institution pays for one dollar (the highest is "
      "best); sell: what it asks for one (the lowest is best); spread: sell minus buy. The "
      "central bank's figures are a reference rate, not an offer. Best goes only to figures "
      "that are not suspect, changed within the last {} hours{}. Ordered best buy first.</p>"
      "</section>",
      kStaleAfter / 3600, o.freshness ? " and whose source's last run succeeded" : "");
}

// The median across the offers, to the figures' decimals.
std::string MedianText(double v) { return FormatFigure(std::round(v * 1e4) / 1e4); }

std::string Signed(double v) {
  v = std::round(v * 1e4) / 1e4 + 0.0;
  std::string text = FormatFigure(v);
  if (v > 0) text.insert(text.begin(), '+');
  return text;
}

void Best(std::string* out, const char* what, const History& h, const Figures& f, size_t i,
          bool buy) {
  Put(out, "<div class=\"best-{}\"><dt>Best {}</dt><dd>", what, what);
  if (i == std::string::npos) {
    out->append("none: no offer is sane, current and checked</dd></div>");
    return;
  }
  const Series& s = h.series[i];
  Figure(out, buy ? s.latest.buy : s.latest.sell);
  Put(out, " <a href=\"#row-{}\">", i);
  Text(out, s.name);
  out->append("</a> <small>");
  Text(out, s.parser);
  Put(out, " · {} old</small></dd></div>", Age(f.standing[i].age));
}

void Glance(std::string* out, const History& h, const Figures& f,
            const std::vector<MarketStep>& steps, int64_t suspects) {
  out->append("<section class=\"glance\"><h2>At a glance</h2><dl>");
  Best(out, "buy", h, f, f.best_buy, true);
  Best(out, "sell", h, f, f.best_sell, false);
  if (!steps.empty()) {
    const MarketStep& m = steps.back();
    Put(out, "<div class=\"median\"><dt>Market median</dt><dd>buy {} · sell {} · spread {} "
             "<small>across {} offers</small></dd></div>",
        MedianText(m.buy.mid), MedianText(m.sell.mid), MedianText(m.sell.mid - m.buy.mid),
        m.institutions);
    const MarketStep& a = steps.front();
    Put(out, "<div class=\"moved\"><dt>Median over the window</dt><dd>buy {} · sell {} "
             "<small>since ",
        Signed(m.buy.mid - a.buy.mid), Signed(m.sell.mid - a.sell.mid));
    const int64_t from = std::max(h.scale.t0(), static_cast<int64_t>(h.scale.TimeAt(a.x)));
    Text(out, h.scale.t1() - h.scale.t0() >= 2 * 86400 ? FormatLocal(from, "%Y-%m-%d")
                                                        : LocalTime(from));
    out->append("</small></dd></div>");
  }
  for (size_t i = 0; i < h.series.size(); ++i) {
    const Series& s = h.series[i];
    if (!IsReference(s)) continue;
    out->append("<div class=\"reference\"><dt>Central bank reference</dt><dd>buy ");
    Figure(out, s.latest.buy);
    out->append(" · sell ");
    Figure(out, s.latest.sell);
    Put(out, " <small>{} old{}</small></dd></div>", Age(f.standing[i].age),
        f.standing[i].suspect ? ", suspect" : "");
  }
  if (suspects > 0) {
    Put(out, "<div class=\"suspects\"><dt>Suspect figures</dt><dd><a href=\"#suspect\">{} "
             "change{}</a> left out</dd></div>",
        suspects, suspects == 1 ? "" : "s");
  }
  out->append("</dl></section>\n");
}

// Every suspect change, newest first, at most kShownSuspects of them.
constexpr size_t kShownSuspects = 100;

void SuspectSection(Writer* w, const History& h, int64_t total) {
  if (total == 0) return;
  struct Item {
    size_t series;
    const Series::Suspect* s;
  };
  std::vector<Item> items;
  for (size_t i = 0; i < h.series.size(); ++i) {
    for (const Series::Suspect& s : h.series[i].suspects) items.push_back({i, &s});
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return Before(b.s->p, a.s->p); });
  std::string* out = &w->text;
  out->append("<section class=\"suspect\" id=\"suspect\"><h2>Suspect figures</h2><p "
              "class=\"note\">Changes whose figures cannot be right (0 or less, a sell below the "
              "buy) or lie far off the market of their moment (more than ");
  Put(out, "{} times above or below its median): left out of the best marks, the market's "
           "bands and medians and the charts' scales, and marked apart on the charts. The "
           "store keeps them as they are.</p><table class=\"suspects cards\"><thead><tr>"
           "<th>Institution</th><th>Time</th><th class=\"num\">Buy</th><th class=\"num\">Sell"
           "</th><th>Why</th></tr></thead><tbody>",
      kOffMarket);
  for (size_t k = 0; k < items.size() && k < kShownSuspects; ++k) {
    const Series& s = h.series[items[k].series];
    Put(out, "<tr><td class=\"name\"><a href=\"#chart-{}\">", items[k].series);
    Text(out, s.name);
    out->append("</a> <small>");
    Text(out, s.parser);
    out->append("</small></td><td class=\"time\" data-label=\"Time\">");
    Time(out, items[k].s->p.t);
    out->append("</td><td class=\"buy\" data-label=\"Buy\">");
    Figure(out, items[k].s->p.buy);
    out->append("</td><td class=\"sell\" data-label=\"Sell\">");
    Figure(out, items[k].s->p.sell);
    out->append("</td><td class=\"why\" data-label=\"Why\">");
    Text(out, items[k].s->why);
    out->append("</td></tr>");
    w->Spill();
  }
  out->append("</tbody></table>");
  if (total > static_cast<int64_t>(std::min(items.size(), kShownSuspects))) {
    Put(out, "<p class=\"note\">{} suspect changes in all; the newest {} are listed.</p>", total,
        std::min(items.size(), kShownSuspects));
  }
  out->append("</section>\n");
}

void FreshnessNote(std::string* out, const History& h, const PageOptions& o) {
  if (!o.freshness) {
    out->append(
        "<p class=\"freshness unknown\">Freshness unknown: this page was made without the "
        "crawler's metrics (<code>--metrics DIR</code>), so figures that have not changed "
        "cannot be told apart from a source that is no longer read.</p>");
    return;
  }
  int ok = 0, total = 0;
  std::vector<std::string> seen;
  std::vector<std::pair<std::string, State>> bad;
  for (const Series& s : h.series) {
    const std::string task = TaskOf(s.parser);
    if (std::find(seen.begin(), seen.end(), task) != seen.end()) continue;
    seen.push_back(task);
    ++total;
    const State st = StateOf(o.freshness->Find(s.parser), o.now);
    ok += st == State::kOk;
    if (st == State::kFailing || st == State::kLate) bad.emplace_back(task, st);
  }
  Put(out, "<p class=\"freshness{}\">Sources: {} of {} ran with success within the last {} "
           "minutes",
      bad.empty() ? "" : " bad", ok, total, kLateAfter / 60);
  if (!bad.empty()) {
    out->append("; ");
    for (size_t i = 0; i < bad.size(); ++i) {
      if (i > 0) out->append(", ");
      out->append("<a href=\"#task-");
      Text(out, bad[i].first);
      out->append("\">");
      Text(out, bad[i].first);
      Put(out, "</a> {}", StateClass(bad[i].second));
    }
  }
  out->append(" (see Sources below).</p>");
}

void SourcesSection(Writer* w, const Freshness& f, int64_t now) {
  std::string* out = &w->text;
  out->append("<section class=\"sources\"><h2>Sources</h2><p class=\"note\">The crawler's last "
              "run of each task, from the metrics in ");
  Text(out, f.dir);
  out->append(".</p><table class=\"sources cards\"><thead><tr><th>Task</th><th>Last run</th>"
              "<th>Last success</th><th>Failed in a row</th></tr></thead><tbody>");
  for (const TaskRun& r : f.tasks) {
    Put(out, "<tr class=\"{}\" id=\"task-", StateClass(StateOf(&r, now)));
    Text(out, r.task);
    out->append("\"><td class=\"task\">");
    Text(out, r.task);
    out->append("</td><td class=\"last-run\" data-label=\"Last run\">");
    RunCell(out, &r, now);
    out->append("</td><td class=\"last-success\" data-label=\"Last success\">");
    if (r.last_success.value_or(0) > 0) {
      Time(out, static_cast<int64_t>(*r.last_success));
    } else {
      out->append(r.last_success ? "never" : "-");
    }
    Put(out, "</td><td class=\"in-a-row\" data-label=\"Failed in a row\">{}</td></tr>",
        r.failures_in_a_row ? std::to_string(*r.failures_in_a_row) : "-");
  }
  out->append("</tbody></table>");
  for (const std::string& s : f.skipped) {
    out->append("<p class=\"note\">Left out: ");
    Text(out, s);
    out->append("</p>");
  }
  out->append("</section>");
}

}  // namespace

void RenderPage(const History& h, const PageOptions& o, Sink* sink) {
  Writer w(sink);
  std::string* out = &w.text;
  out->append(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      // An empty icon of its own, so browsers do not ask the server for one.
      "<link rel=\"icon\" href=\"data:,\">"
      "<title>US dollar rates in Dominican pesos</title><style>");
  out->append(kPageStyle);
  out->append("</style></head><body><header><h1>US dollar rates in Dominican pesos</h1>"
              "<p class=\"window\">From ");
  Text(out, LocalTime(h.scale.t0()));
  out->append(" to ");
  Text(out, LocalTime(h.scale.t1() - 1));  // the window's end is not in it
  out->append(" · times in ");
  Text(out, FormatLocal(o.now, "%Z (UTC%z)"));
  out->append(" · made ");
  Text(out, LocalTime(o.now));
  out->append("</p>");
  FreshnessNote(out, h, o);
  out->append("</header>\n");
  if (h.series.empty()) {
    out->append("<p class=\"empty\">No history yet: the store holds no rates for this window.</p>");
  } else {
    const Figures f = Assess(h, o);
    std::vector<bool> member(h.series.size());
    int64_t suspects = 0;
    for (size_t i = 0; i < h.series.size(); ++i) {
      member[i] = !IsReference(h.series[i]);
      suspects += h.series[i].suspect_count;
    }
    const std::vector<MarketStep> steps = Market(h, member);
    Glance(out, h, f, steps, suspects);
    SuspectSection(&w, h, suspects);
    FiguresTable(&w, h, f, o);
    out->push_back('\n');
    const Choice choice = Choose(h, o.highlight);
    MarketSection(&w, h, choice, steps);
    for (const std::string& name : choice.unknown) {
      out->append("<p class=\"note\">No institution named “");
      Text(out, name);
      out->append("” in this window.</p>");
    }
    out->push_back('\n');
    SeriesSection(&w, h, o.y_scale);
  }
  if (o.freshness) SourcesSection(&w, *o.freshness, o.now);
  if (h.unreadable > 0) {
    Put(out, "<footer><p>{} stored rows could not be read (a time or figure in another form, "
             "or no institution) and are left out.</p></footer>",
        h.unreadable);
  }
  out->append("<script>");
  out->append(kPageScript);
  out->append("</script></body></html>\n");
  w.Finish();
}

// Collects the pieces in memory, so here the page is held whole.
std::string RenderPage(const History& h, const PageOptions& options) {
  StringSink sink;
  RenderPage(h, options, &sink);
  return sink.text();
}

}  // namespace report
