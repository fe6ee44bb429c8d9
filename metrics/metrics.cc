#include "metrics/metrics.h"

#include <sys/file.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "base/version.h"
#include "metrics/locked_file.h"

namespace metrics {
namespace {

// Fixes both the order in which the kinds are written and the index of each in State::failed.
// kNone is left out, as it has no label value. A kind added to Failure must be added here too, or
// CountFailure finds no slot for it and the run shows under no kind.
constexpr Failure kKinds[] = {Failure::kLaunch, Failure::kNavigation, Failure::kParse,
                              Failure::kStore,  Failure::kBus,        Failure::kDeadline,
                              Failure::kSignal, Failure::kKilled};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

// The samples of an exposition text by their series, "name{labels}" as
// written (labels in the order this file writes them).
class Samples {
 public:
  explicit Samples(std::string_view text) {
    ForEachSample(text, [&](const Sample& s) { values_[std::string(s.series)] = s.value; });
  }

  // Tells a series that is absent from one whose value is 0. Read needs that for the last run's
  // end; elsewhere it uses the overload below, which turns absence into a default.
  std::optional<double> Get(const std::string& series) const {
    auto it = values_.find(series);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  double Get(const std::string& series, double absent) const {
    return Get(series).value_or(absent);
  }

 private:
  std::map<std::string, double> values_;
};

// Escapes backslash, quote and newline, as the exposition format asks of label values. Samples
// keeps its keys escaped, as written, so a lookup must escape in the same way, which it does by
// going through Series.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// name{task="...",<key>="<value>"}
std::string Series(std::string_view name, const std::string& task, const char* key = nullptr,
                   std::string_view value = {}) {
  // Builds the key both for writing a sample and for finding it again, so a change to the label
  // order or the punctuation here would make Read miss what an earlier run wrote.
  std::string s(name);
  s += "{task=\"" + EscapeLabel(task) + "\"";
  if (key) s += std::string(",") + key + "=\"" + EscapeLabel(value) + "\"";
  return s + "}";
}

// Times keep three decimals, so a time read back is rounded to the millisecond. Plain "%f" digits,
// not an exponent, keep Unix times readable in the file.
std::string Seconds(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}
std::string Whole(double v) { return std::to_string(static_cast<int64_t>(v)); }

// Collects the output. The format wants the samples of a metric together under one HELP and TYPE,
// so Metric must be called once per name with all its samples.
class Text {
 public:
  // A metric's HELP and TYPE lines, then `samples` of it.
  void Metric(const char* name, const char* type, const char* help,
              const std::vector<std::pair<std::string, std::string>>& samples) {
    out_ += std::string("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    for (const auto& [series, value] : samples) out_ += series + ' ' + value + '\n';
  }
  // Moves the text out, so it is to be the last call on the object.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// The figures of the last run that ended, as its gauges.
struct LastRun {
  // The times and the status are doubles because that is what Samples gives back; Render prints
  // the status as a whole number.
  double end = 0;
  double duration = 0;
  double status = 0;
  Counts counts;
};

// What the file holds from one run to the next.
struct State {
  double first_run = 0;   // 0: not known
  double last_start = 0;  // 0: not known
  double last_success = 0;
  int64_t in_a_row = 0;
  int64_t runs = 0;
  // Parallel to kKinds: failed[i] counts the runs of kind kKinds[i].
  int64_t failed[kKindCount] = {};
  Counts totals;  // pending_messages unused: it is no count of runs
  // Unset until a run has ended; Render then leaves the last run's gauges out instead of showing
  // zeros.
  std::optional<LastRun> last;
};

// Used by Read and Render alike. Renaming one makes the next run miss the old sample, so the
// figure it carried starts again from 0.
struct Names {
  static constexpr char kLastRun[] = "rate_crawler_last_run_timestamp_seconds";
  static constexpr char kDuration[] = "rate_crawler_run_duration_seconds";
  static constexpr char kStatus[] = "rate_crawler_exit_status";
  static constexpr char kAttempts[] = "rate_crawler_failed_attempts";
  static constexpr char kRecords[] = "rate_crawler_records_read";
  static constexpr char kChanges[] = "rate_crawler_changes_stored";
  static constexpr char kMessages[] = "rate_crawler_messages_published";
  static constexpr char kBus[] = "rate_crawler_bus_failures";
  static constexpr char kPending[] = "rate_crawler_pending_messages";
  static constexpr char kFirstRun[] = "rate_crawler_first_run_timestamp_seconds";
  static constexpr char kLastStart[] = "rate_crawler_last_start_timestamp_seconds";
  static constexpr char kLastSuccess[] = "rate_crawler_last_success_timestamp_seconds";
  static constexpr char kInARow[] = "rate_crawler_consecutive_failures";
  static constexpr char kRuns[] = "rate_crawler_runs_total";
  static constexpr char kFailedRuns[] = "rate_crawler_failed_runs_total";
};

// The counter that goes with a gauge: rate_crawler_bus_failures gives
// rate_crawler_bus_failures_total. kRuns and kFailedRuns already end in _total and do not go
// through here.
std::string Total(const char* gauge) { return std::string(gauge) + "_total"; }

// Rebuilds the State from the previous text. A missing sample gives 0, so empty text gives a State
// of zeros with no last run, which is what a first run starts from.
State Read(std::string_view text, const std::string& task) {
  const Samples s(text);
  const auto get = [&](const std::string& name, double absent = 0) {
    return s.Get(Series(name, task), absent);
  };
  // Counters pass through a double on the way in, which is exact for whole numbers up to 2^53.
  const auto count = [&](const std::string& name) { return static_cast<int64_t>(get(name)); };
  State st;
  st.first_run = get(Names::kFirstRun);
  st.last_start = get(Names::kLastStart);
  st.last_success = get(Names::kLastSuccess);
  st.in_a_row = count(Names::kInARow);
  st.runs = count(Names::kRuns);
  for (size_t i = 0; i < kKindCount; ++i) {
    st.failed[i] = static_cast<int64_t>(
        s.Get(Series(Names::kFailedRuns, task, "kind", FailureName(kKinds[i])), 0));
  }
  st.totals.failed_attempts = count(Total(Names::kAttempts));
  st.totals.records_read = count(Total(Names::kRecords));
  st.totals.changes_stored = count(Total(Names::kChanges));
  st.totals.messages_published = count(Total(Names::kMessages));
  st.totals.bus_failures = count(Total(Names::kBus));
  // The end time alone decides whether there was a last run; any of its other gauges that is
  // missing reads as 0.
  if (std::optional<double> end = s.Get(Series(Names::kLastRun, task))) {
    LastRun l;
    l.end = *end;
    l.duration = get(Names::kDuration);
    l.status = get(Names::kStatus);
    l.counts.failed_attempts = count(Names::kAttempts);
    l.counts.records_read = count(Names::kRecords);
    l.counts.changes_stored = count(Names::kChanges);
    l.counts.messages_published = count(Names::kMessages);
    l.counts.bus_failures = count(Names::kBus);
    l.counts.pending_messages = count(Names::kPending);
    st.last = l;
  }
  return st;
}

// kNone matches no entry, so a failed run given that kind raises no per-kind counter, though
// RenderEnd still counts it in the runs and the failures in a row.
void CountFailure(State* st, Failure f) {
  for (size_t i = 0; i < kKindCount; ++i) {
    if (kKinds[i] == f) ++st->failed[i];
  }
}

// The HELP texts never change: the exporter serves the files of all tasks
// together and drops the samples of a file whose HELP for a metric differs
// from another file's, such as one an older crawler left.
std::string Render(const State& st, const Run& run) {
  const std::string& t = run.task;
  Text out;
  const auto one = [&](const char* name, const std::string& value) {
    return std::vector<std::pair<std::string, std::string>>{{Series(name, t), value}};
  };
  const auto whole = [&](const char* name, int64_t v) { return one(name, std::to_string(v)); };

  // At a start these are the gauges of the earlier run, written back unchanged, so they stay
  // visible while the new run is under way.
  if (st.last) {
    const LastRun& l = *st.last;
    out.Metric(Names::kLastRun, "gauge", "When the last run ended (Unix time).",
               one(Names::kLastRun, Seconds(l.end)));
    out.Metric(Names::kDuration, "gauge", "How long the last run took.",
               one(Names::kDuration, Seconds(l.duration)));
    out.Metric(Names::kStatus, "gauge",
               "Exit status of the last run: 0 success, 1 failed, 2 aborted.",
               one(Names::kStatus, Whole(l.status)));
    out.Metric(Names::kAttempts, "gauge", "Reader attempts of the last run that failed.",
               whole(Names::kAttempts, l.counts.failed_attempts));
    out.Metric(Names::kRecords, "gauge", "Records the last run read from its page.",
               whole(Names::kRecords, l.counts.records_read));
    out.Metric(Names::kChanges, "gauge", "History rows the last run stored.",
               whole(Names::kChanges, l.counts.changes_stored));
    out.Metric(Names::kMessages, "gauge", "Change messages the last run published.",
               whole(Names::kMessages, l.counts.messages_published));
    out.Metric(Names::kBus, "gauge", "Bus connections or publishes of the last run that failed.",
               whole(Names::kBus, l.counts.bus_failures));
    out.Metric(Names::kPending, "gauge",
               "Change messages stored and not yet confirmed by the bus, when the last run ended.",
               whole(Names::kPending, l.counts.pending_messages));
  }
  out.Metric(Names::kLastStart, "gauge", "When the last run started (Unix time).",
             one(Names::kLastStart, Seconds(st.last_start)));
  out.Metric(Names::kFirstRun, "gauge", "When the first run counted in this file started (Unix time).",
             one(Names::kFirstRun, Seconds(st.first_run)));
  out.Metric(Names::kLastSuccess, "gauge",
             "When the last successful run ended (Unix time; 0: never).",
             one(Names::kLastSuccess, Seconds(st.last_success)));
  out.Metric(Names::kInARow, "gauge", "Runs that failed since the last success.",
             whole(Names::kInARow, st.in_a_row));

  out.Metric(Names::kRuns, "counter", "Runs that ended.", whole(Names::kRuns, st.runs));
  // Every kind is written, at 0 too, so each series exists before its first failure and Prometheus
  // can see the step from 0 to 1.
  std::vector<std::pair<std::string, std::string>> failed;
  for (size_t i = 0; i < kKindCount; ++i) {
    failed.emplace_back(Series(Names::kFailedRuns, t, "kind", FailureName(kKinds[i])),
                        std::to_string(st.failed[i]));
  }
  out.Metric(Names::kFailedRuns, "counter", "Runs that failed, by the kind of failure.", failed);
  // Metric copies the name into its output, so the local string need only live through the call.
  const auto total = [&](const char* gauge, const char* help, int64_t v) {
    const std::string name = Total(gauge);
    out.Metric(name.c_str(), "counter", help, {{Series(name, t), std::to_string(v)}});
  };
  total(Names::kAttempts, "Reader attempts that failed.", st.totals.failed_attempts);
  total(Names::kRecords, "Records read from the page.", st.totals.records_read);
  total(Names::kChanges, "History rows stored.", st.totals.changes_stored);
  total(Names::kMessages, "Change messages published.", st.totals.messages_published);
  total(Names::kBus, "Bus connections or publishes that failed.", st.totals.bus_failures);

  // This and the two settings below describe the run passed in. Read does not carry them over, so
  // a run without a timeout or snapshot directory drops that metric from the file.
  out.Metric("rate_crawler_build_info", "gauge", "The version of the crawler that ran last.",
             {{Series("rate_crawler_build_info", t, "version", base::kVersion), "1"}});
  if (run.run_timeout) {
    out.Metric("rate_crawler_run_timeout_seconds", "gauge", "The run deadline (RUN_TIMEOUT).",
               one("rate_crawler_run_timeout_seconds", std::to_string(*run.run_timeout)));
  }
  if (!run.snapshot_dir.empty()) {
    out.Metric("rate_crawler_snapshot_dir_info", "gauge",
               "The directory of the task's failure snapshots (SNAPSHOT_DIR).",
               {{Series("rate_crawler_snapshot_dir_info", t, "path", run.snapshot_dir), "1"}});
  }
  return out.Take();
}

}  // namespace

void ForEachSample(std::string_view text, const std::function<void(const Sample&)>& each) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t end = line.find_first_of("{ ");
    if (end == std::string_view::npos) continue;
    Sample sample;
    sample.name = line.substr(0, end);
    if (line[end] == '{') {
      // Past the labels, whose quoted values may hold blanks and braces.
      const size_t open = end;
      bool quoted = false;
      for (++end; end < line.size(); ++end) {
        if (quoted && line[end] == '\\') {
          ++end;
        } else if (line[end] == '"') {
          quoted = !quoted;
        } else if (!quoted && line[end] == '}') {
          break;
        }
      }
      if (end >= line.size()) continue;
      sample.labels = line.substr(open + 1, end - open - 1);
      ++end;
    }
    sample.series = line.substr(0, end);
    std::string_view rest = line.substr(end);
    while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    rest = rest.substr(0, rest.find(' '));  // a timestamp may follow
    auto [stop, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), sample.value);
    if (ec != std::errc() || stop != rest.data() + rest.size()) continue;
    each(sample);
  }
}

std::optional<std::string> LabelValue(std::string_view labels, std::string_view key) {
  size_t i = 0;
  while (i < labels.size()) {
    while (i < labels.size() && (labels[i] == ' ' || labels[i] == ',')) ++i;
    const size_t eq = labels.find('=', i);
    if (eq == std::string_view::npos || eq + 1 >= labels.size() || labels[eq + 1] != '"') break;
    std::string_view name = labels.substr(i, eq - i);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    std::string value;
    size_t k = eq + 2;
    for (; k < labels.size() && labels[k] != '"'; ++k) {
      if (labels[k] == '\\' && k + 1 < labels.size()) {
        ++k;
        value.push_back(labels[k] == 'n' ? '\n' : labels[k]);
      } else {
        value.push_back(labels[k]);
      }
    }
    if (name == key) return value;
    i = k + 1;
  }
  return std::nullopt;
}

// These strings are part of the series names in the file: changing one leaves the old count
// unread, and that kind starts again from 0.
const char* FailureName(Failure f) {
  switch (f) {
    case Failure::kNone: return "";
    case Failure::kLaunch: return "launch";
    case Failure::kNavigation: return "navigation";
    case Failure::kParse: return "parse";
    case Failure::kStore: return "store";
    case Failure::kBus: return "bus";
    case Failure::kDeadline: return "deadline";
    case Failure::kSignal: return "signal";
    case Failure::kKilled: return "killed";
  }
  return "";
}

double Now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string FileName(std::string_view task) { return "rate_crawler_" + std::string(task) + ".prom"; }

// Adds a slash only where `dir` lacks one: "/m" and "/m/" give the same path.
std::string FilePath(std::string_view dir, std::string_view task) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  return p + FileName(task);
}

std::string LockName(std::string_view task) { return ".rate_crawler_" + std::string(task) + ".lock"; }

// Settles the previous run before noting this one. The check must come before last_start is
// overwritten, since the old start is the only trace of a run that was killed; overwriting it also
// keeps that run from being counted again.
std::string RenderStart(const Run& run, std::string_view previous, bool others_running) {
  State st = Read(previous, run.task);
  // With a last start at 100, a last end at 90 or none at all means that run never ended, while an
  // end at 150 means it did. Equal times count as ended.
  const bool never_ended = st.last_start > 0 && (!st.last || st.last->end < st.last_start);
  if (never_ended && !others_running) {
    // Only the run, the streak and the kind are counted. What the killed run had read or stored
    // was not recorded, so the totals and the last run's gauges stay as they are.
    ++st.runs;
    ++st.in_a_row;
    CountFailure(&st, Failure::kKilled);
  }
  if (st.first_run == 0) st.first_run = run.start;
  st.last_start = run.start;
  return Render(st, run);
}

// Adds one ended run to the carried figures. From 4 runs with 2 failures in a row, a run that
// fails in parsing gives 5 runs, 3 in a row and one more "parse"; a success gives 5 runs and 0 in
// a row.
std::string RenderEnd(const Run& run, std::string_view previous) {
  State st = Read(previous, run.task);
  if (st.first_run == 0) st.first_run = run.start;
  if (st.last_start == 0) st.last_start = run.start;  // the start's own write failed
  ++st.runs;
  if (run.status == 0) {
    st.last_success = run.end;
    st.in_a_row = 0;
  } else {
    ++st.in_a_row;
    CountFailure(&st, run.failure);
  }
  const Counts& c = run.counts;
  // Running sums over the runs. pending_messages is a level at the end of a run, not something to
  // add up, so it goes only into the gauges below.
  st.totals.failed_attempts += c.failed_attempts;
  st.totals.records_read += c.records_read;
  st.totals.changes_stored += c.changes_stored;
  st.totals.messages_published += c.messages_published;
  st.totals.bus_failures += c.bus_failures;
  st.last = LastRun{.end = run.end, .duration = run.end - run.start,
                    .status = static_cast<double>(run.status), .counts = c};
  return Render(st, run);
}

base::Result<base::UniqueFd> WriteStart(std::string_view dir, const Run& run, GiveUp give_up) {
  base::UniqueFd mark;
  const LockedReplace where{.dir = std::string(dir), .name = FileName(run.task),
                            .lock_name = LockName(run.task), .give_up = give_up};
  base::Status s = ReplaceUnderLock(where, [&](std::string_view previous, int dir_fd) {
    // Under the file's lock, so no other run looks meanwhile. A run that
    // still holds its mark keeps the exclusive lock from being had.
    const std::string name = ".rate_crawler_" + run.task + ".running";
    base::Result<base::UniqueFd> f = OpenLockFile(dir_fd, name, name);
    bool others = true;  // when the mark cannot be had, no run is taken for killed
    if (f.ok()) {
      others = flock(f.value.get(), LOCK_EX | LOCK_NB) != 0;
      if (flock(f.value.get(), LOCK_SH | LOCK_NB) == 0) mark = std::move(f.value);
    }
    return RenderStart(run, previous, others);
  });
  if (!s.ok()) return s;
  return mark;
}

base::Status WriteEnd(std::string_view dir, const Run& run, GiveUp give_up) {
  const LockedReplace where{.dir = std::string(dir), .name = FileName(run.task),
                            .lock_name = LockName(run.task), .give_up = give_up};
  return ReplaceUnderLock(where, [&](std::string_view previous, int) {
    // Taken under the lock, so that each end written is later than every
    // start written before it: a start newer than the last end then means
    // a run that has not ended.
    Run ended = run;
    ended.end = Now();
    return RenderEnd(ended, previous);
  });
}

}  // namespace metrics
