/*
 * Builds the HTML page from top to bottom out of a loaded history and its options. RenderPage
 * writes the head and the freshness note, then the figures table, market chart and institutions'
 * charts if there are series, and last the sources, the count of unreadable rows and the script.
 * The helpers append to one Writer's text, which is spilled between rows and finished at the end.
 * Freshness is optional: when null, the Checked column and the sources section are left out and
 * the note says so. States are judged against o.now throughout, so note, table and sources agree.
 */
#include "report/page.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "report/assets.h"
#include "report/chart.h"
#include "report/dates.h"
#include "report/html.h"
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

// Without a default label a compiler can warn when a State is added and not handled; the last
// return covers values outside the enumerators.
const char* StateClass(State s) {
  switch (s) {
    case State::kOk: return "ok";
    case State::kFailing: return "failing";
    case State::kLate: return "late";
    case State::kUnknown: return "unknown";
  }
  return "unknown";
}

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

// `best_buy` and `best_sell` must come from the non-reference series of the same table, as
// FiguresTable works them out.
void Row(std::string* out, const Series& s, double best_buy, double best_sell,
         const PageOptions& o) {
  const bool ref = IsReference(s);
  out->append(ref ? "<tr class=\"reference\"><td class=\"name\">" : "<tr><td class=\"name\">");
  Text(out, s.name);
  if (ref) out->append("<span class=\"badge ref\">reference rate</span>");
  // Exact comparison works because the best is a copy of one of these very figures. Institutions
  // that tie, say two buying at 58.50, all get the badge.
  const bool bb = !ref && s.latest.buy == best_buy, bs = !ref && s.latest.sell == best_sell;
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
  out->append("</td><td class=\"changed\" data-label=\"Last changed\">");
  Time(out, s.latest.t);
  out->append("</td>");
  // The same test adds the heading in FiguresTable, so cells and headings stay in line.
  if (o.freshness) {
    const TaskRun* run = o.freshness->Find(s.parser);
    Put(out, "<td class=\"checked {}\">", StateClass(StateOf(run, o.now)));
    RunCell(out, run, o.now);
    out->append("</td>");
  }
  out->append("</tr>\n");
}

void FiguresTable(Writer* w, const History& h, const PageOptions& o) {
  std::string* out = &w->text;
  // The best must be known before the first row is written, hence a pass of its own. The
  // infinities give way to the first figure; if there is only the reference they stay, and Row
  // does not compare them.
  double best_buy = -INFINITY, best_sell = INFINITY;
  for (const Series& s : h.series) {
    if (IsReference(s)) continue;
    best_buy = std::max(best_buy, s.latest.buy);
    best_sell = std::min(best_sell, s.latest.sell);
  }
  out->append("<section class=\"figures\"><h2>");
  // A window that is over is dated by its last second; one that runs past now is called latest.
  if (h.scale.t1() <= o.now) {
    out->append("Figures at ");
    Text(out, LocalTime(h.scale.t1() - 1));
  } else {
    out->append("Latest figures");
  }
  out->append(
      "</h2><table class=\"latest cards\"><thead><tr><th>Institution</th><th class=\"num\">Buy</th>"
      "<th class=\"num\">Sell</th><th class=\"num\">Spread</th><th>Source</th>"
      "<th>Last changed</th>");
  if (o.freshness) out->append("<th>Checked</th>");
  out->append("</tr></thead>");
  // Two passes put the reference in a body of its own above the rest. A body is opened at its
  // first row, so a group without series leaves no empty element.
  for (bool reference : {true, false}) {
    bool open = false;
    for (const Series& s : h.series) {
      if (IsReference(s) != reference) continue;
      if (!open) out->append(reference ? "<tbody class=\"reference\">" : "<tbody>");
      open = true;
      Row(out, s, best_buy, best_sell, o);
      w->Spill();
    }
    if (open) out->append("</tbody>");
  }
  out->append(
      "</table><p class=\"note\">Buy: what the institution pays for one dollar (the highest is "
      "best); sell: what it asks for one (the lowest is best); spread: sell minus buy. The "
      "central bank's figures are a reference rate, not an offer.</p></section>");
}

void FreshnessNote(std::string* out, const History& h, const PageOptions& o) {
  if (!o.freshness) {
    out->append(
        "<p class=\"freshness unknown\">Freshness unknown: this page was made without the "
        "crawler's metrics (<code>--metrics DIR</code>), so figures that have not changed "
        "cannot be told apart from a source that is no longer read.</p>");
    return;
  }
  int ok = 0, bad = 0, total = 0;
  // Series can share a task, as two names read by one parser do, and a task is to count once. The
  // first series met stands for it.
  std::vector<std::string> seen;
  for (const Series& s : h.series) {
    const std::string task = TaskOf(s.parser);
    if (std::find(seen.begin(), seen.end(), task) != seen.end()) continue;
    seen.push_back(task);
    ++total;
    // An unknown source adds to the total alone. Of five with three ok, one late and one unknown,
    // the note says 3 of 5, then 1 failing or late.
    const State st = StateOf(o.freshness->Find(s.parser), o.now);
    ok += st == State::kOk;
    bad += st == State::kFailing || st == State::kLate;
  }
  // kLateAfter is in seconds; whole minutes are shown.
  Put(out, "<p class=\"freshness{}\">Sources: {} of {} ran with success within the last {} "
           "minutes",
      bad ? " bad" : "", ok, total, kLateAfter / 60);
  if (bad) Put(out, "; {} failing or late", bad);
  out->append(" (see Sources below).</p>");
}

void SourcesSection(Writer* w, const Freshness& f, int64_t now) {
  std::string* out = &w->text;
  out->append("<section class=\"sources\"><h2>Sources</h2><p class=\"note\">The crawler's last "
              "run of each task, from the metrics in ");
  Text(out, f.dir);
  out->append(".</p><table class=\"sources cards\"><thead><tr><th>Task</th><th>Last run</th>"
              "<th>Last success</th><th>Failed in a row</th></tr></thead><tbody>");
  // Goes by the tasks in the metrics, not by the series, so a task with no figures in the window
  // is listed too.
  for (const TaskRun& r : f.tasks) {
    Put(out, "<tr class=\"{}\"><td class=\"task\">", StateClass(StateOf(&r, now)));
    Text(out, r.task);
    out->append("</td><td class=\"last-run\" data-label=\"Last run\">");
    RunCell(out, &r, now);
    out->append("</td><td class=\"last-success\" data-label=\"Last success\">");
    if (r.last_success.value_or(0) > 0) {
      Time(out, static_cast<int64_t>(*r.last_success));
    } else {
      // A recorded time of zero means never; a dash means the metrics gave none.
      out->append(r.last_success ? "never" : "-");
    }
    Put(out, "</td><td class=\"in-a-row\" data-label=\"Failed in a row\">{}</td></tr>",
        r.failures_in_a_row ? std::to_string(*r.failures_in_a_row) : "-");
  }
  out->append("</tbody></table>");
  // Entries of the metrics that were skipped are named, so that a gap in the table is explained.
  for (const std::string& s : f.skipped) {
    out->append("<p class=\"note\">Left out: ");
    Text(out, s);
    out->append("</p>");
  }
  out->append("</section>");
}

}  // namespace

// The order of the calls is the order of the document, as text already spilled cannot be changed.
void RenderPage(const History& h, const PageOptions& o, Sink* sink) {
  Writer w(sink);
  std::string* out = &w.text;
  out->append(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      // An empty icon of its own, so browsers do not ask the server for one.
      "<link rel=\"icon\" href=\"data:,\">"
      "<title>US dollar rates in Dominican pesos</title><style>");
  // Goes in as it is: escaping would break the style's own characters. The same holds for the
  // script below.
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
    FiguresTable(&w, h, o);
    out->push_back('\n');
    // Made once and shared: the market chart draws the chosen, and the names it could not match
    // are reported under the chart.
    const Choice choice = Choose(h, o.highlight);
    MarketSection(&w, h, choice);
    for (const std::string& name : choice.unknown) {
      out->append("<p class=\"note\">No institution named “");
      Text(out, name);
      out->append("” in this window.</p>");
    }
    out->push_back('\n');
    SeriesSection(&w, h, o.y_scale);
  }
  // Outside the branch above, so the sources are shown even when the window holds no series, which
  // is when they help to tell why.
  if (o.freshness) SourcesSection(&w, *o.freshness, o.now);
  if (h.unreadable > 0) {
    Put(out, "<footer><p>{} stored rows could not be read (a time or figure in another form, "
             "or no institution) and are left out.</p></footer>",
        h.unreadable);
  }
  // Last in the body, so the elements it works on are already parsed when it runs.
  out->append("<script>");
  out->append(kPageScript);
  out->append("</script></body></html>\n");
  // Sends what is left below the spill size. The Writer's destructor calls Finish again, which
  // does nothing on empty text.
  w.Finish();
}

// Collects the pieces in memory, so here the page is held whole.
std::string RenderPage(const History& h, const PageOptions& options) {
  StringSink sink;
  RenderPage(h, options, &sink);
  return sink.text();
}

}  // namespace report
