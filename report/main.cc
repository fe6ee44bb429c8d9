// rate-report: the rate history in the store, as one HTML page for people
// or as CSV or JSON for spreadsheets and scripts.
//
//   rate-report [options] DBURI   (see --help, and man rate-report)
//
// Exit status 0 when the report was written; 2, with a one-line reason on
// standard error, for bad arguments or a store that cannot be read; 1 when
// the report could not be written out.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "report/chart.h"
#include "report/data.h"
#include "report/dates.h"
#include "report/freshness.h"
#include "report/output.h"
#include "report/page.h"
#include "report/pick.h"
#include "report/store.h"

namespace {

constexpr char kName[] = "rate-report";

// Turns line breaks into spaces and drops spaces at the end, so that `a\nb\n` becomes `a b`. Fail
// and Warn rely on it to keep each message on one line whatever text they are given.
std::string OneLine(std::string line) {
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// std::exit does not destroy main's local objects, so anything their destructors must clean up has
// to be released before the call, as main does with the sink after a failed read.
[[noreturn]] void Fail(int status, std::string_view why) {
  std::cerr << OneLine(std::string(kName) + ": " + std::string(why)) << '\n';
  std::exit(status);
}

void Warn(std::string_view what) {
  std::cerr << OneLine(std::string(kName) + ": " + std::string(what)) << '\n';
}

// Empty text means the flag was not given and leaves that side of the window unset. `day_after` is
// true for --until, whose day is included in the window.
std::optional<int64_t> Moment(const std::string& flag, const std::string& text, bool day_after) {
  if (text.empty()) return std::nullopt;
  std::optional<int64_t> t = report::LocalMoment(text, day_after);
  if (!t) Fail(2, flag + ": not a date (YYYY-MM-DD) or a time (YYYY-MM-DDTHH:MM): " + text);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Writes the rates kept in the store DBURI as one self-contained HTML page (the figures\n"
      "at the window's end, the market over the window, each institution's history), or the\n"
      "window's changes as CSV or JSON. Dates and times are local (TZ).",
      kName};
  std::string since, until, out, dburi, metrics;
  std::vector<std::string> highlight;
  std::string format = "html", y_scale = "auto";
  bool latest = false;
  app.set_version_flag("--version", std::string(kName) + " " + base::kVersion,
                       "print the version and exit");
  app.add_option("--since", since,
                 "start of the window: a local day (its start) or minute (default: the\n"
                 "first change); not later than now")
      ->option_text("YYYY-MM-DD[THH:MM]");
  app.add_option("--until", until,
                 "end of the window: a local day (included) or minute (excluded)\n"
                 "(default: now)")
      ->option_text("YYYY-MM-DD[THH:MM]");
  app.add_option("--format", format, "html (the page), csv or json (the window's changes)")
      ->check(CLI::IsMember({"html", "csv", "json"}))
      ->option_text("html|csv|json");
  app.add_flag("--latest", latest,
               "with csv or json: one row per institution and source, its latest figures,\n"
               "spread, time (UTC and local), why they are suspect and its source's status");
  app.add_option("--out", out, "write to FILE (replaced at once) instead of standard output")
      ->option_text("FILE");
  app.add_option("--highlight", highlight,
                 "draw this institution over the market (a name, or \"name (source)\"; may be\n"
                 "given again; default: the largest ones)")
      ->option_text("NAME")
      ->allow_extra_args(false);
  app.add_option("--y-scale", y_scale,
                 "the institutions' charts on one scale (shared), one each (own), or one when\n"
                 "their ranges join (auto, the default)")
      ->check(CLI::IsMember({"auto", "shared", "own"}))
      ->option_text("auto|shared|own");
  app.add_option("--metrics", metrics,
                 "the crawler's METRICS_DIR: show when each source was last checked and whether\n"
                 "its last run failed (without it, freshness is unknown)")
      ->option_text("DIR");
  app.add_option("DBURI", dburi,
                 "the store, as the crawler's DBURI: a file path or a file: URI, with optional\n"
                 "?parameters; opened read-only")
      ->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion& v) {
    std::cout << v.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    Fail(2, std::string(e.what()) + " (see --help)");
  }

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  report::Window window;
  window.since = Moment("--since", since, false);
  window.until = Moment("--until", until, true);
  if (window.since && *window.since > now) {
    Fail(2, "--since " + since + " is later than now (" + report::LocalTime(now) + ")");
  }
  if (window.since && window.until && *window.since >= *window.until) {
    Fail(2, "--since " + since + " is after --until " + until);
  }
  if (latest && format == "html") Fail(2, "--latest needs --format csv or json");
  if (format != "html") {
    for (const auto& [flag, given] : std::map<std::string, bool>{
             {"--highlight", !highlight.empty()},
             {"--metrics", !metrics.empty() && !latest},
             {"--y-scale", app.count("--y-scale") > 0}}) {
      if (given) Fail(2, flag + " shapes the html page only, not --format " + format);
    }
  }

  std::optional<report::Freshness> freshness;
  if (!metrics.empty()) {
    base::Result<report::Freshness> f = report::ReadMetrics(metrics);
    if (!f.ok()) Fail(2, f.status.message());
    freshness = std::move(f.value);
  }

  std::unique_ptr<report::FileSink> sink;
  auto open_sink = [&] {
    base::Result<std::unique_ptr<report::FileSink>> opened = report::FileSink::Open(out);
    if (!opened.ok()) Fail(1, opened.status.message());
    sink = std::move(opened.value);
  };
  if (format == "html") {
    base::Result<report::History> h =
        report::Load(dburi, window, now, report::kOverviewColumns);
    if (!h.ok()) Fail(2, "cannot read the store " + dburi + ": " + h.status.message());
    report::PageOptions options;
    options.now = now;
    options.highlight = highlight;
    options.y_scale = y_scale == "shared" ? report::YScale::kShared
                      : y_scale == "own"  ? report::YScale::kOwn
                                          : report::YScale::kAuto;
    options.freshness = freshness ? &*freshness : nullptr;
    for (const std::string& name : report::Choose(h.value, highlight).unknown) {
      Warn("--highlight: no institution named \"" + name + "\" in the window");
    }
    open_sink();
    report::RenderPage(h.value, options, sink.get());
  } else if (latest) {
    // One column is enough: the rows' latest figures are all that is used.
    base::Result<report::History> h = report::Load(dburi, window, now, 1);
    if (!h.ok()) Fail(2, "cannot read the store " + dburi + ": " + h.status.message());
    open_sink();
    report::WriteLatest(h.value, window,
                        format == "csv" ? report::DataFormat::kCsv : report::DataFormat::kJson,
                        freshness ? &*freshness : nullptr, now, sink.get());
    if (h.value.unreadable > 0) {
      Warn(std::to_string(h.value.unreadable) +
           " stored rows could not be read (a time or figure in another form, or no "
           "institution) and are left out");
    }
  } else {
    open_sink();
    base::Result<int64_t> left_out = report::WriteData(
        dburi, window, format == "csv" ? report::DataFormat::kCsv : report::DataFormat::kJson,
        sink.get());
    if (!left_out.ok()) {
      sink.reset();  // its temporary file goes with it
      Fail(2, "cannot read the store " + dburi + ": " + left_out.status.message());
    }
    if (left_out.value > 0) {
      Warn(std::to_string(left_out.value) +
           " stored rows could not be read (a time or figure in another form, or no "
           "institution) and are left out");
    }
  }
  if (base::Status s = sink->Commit(); !s.ok()) Fail(1, s.message());
  return 0;
}
