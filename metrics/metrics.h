// Run metrics for Prometheus' node exporter: one text file per task, in the
// exporter's textfile directory, replaced whole at the start and at the end
// of every run.
//
// The file <dir>/rate_crawler_<task>.prom holds gauges of the last run,
// counters (_total) of every run since the file was made, and a few figures
// carried from one run to the next (the first run, the last start, the last
// success, the failures in a row); every sample is labelled task="<task>".
// What is carried over is read from the file the previous run left, under a
// lock, so runs that overlap lose no update; when the file is gone, the
// counters start again from 0, as Prometheus allows a counter to.
#ifndef METRICS_METRICS_H_
#define METRICS_METRICS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/status.h"

namespace metrics {

// What a run did, counted while it ran.
struct Counts {
  int64_t failed_attempts = 0;     // reader attempts that returned an error
  int64_t records_read = 0;        // records the readers handed to the store
  int64_t changes_stored = 0;      // history rows written
  int64_t messages_published = 0;  // change messages the bus accepted
  int64_t bus_failures = 0;        // bus connects or publishes that failed
  int64_t pending_messages = 0;    // messages stored and not yet confirmed, at the end
};

// Which part of the system a failed run failed in, so that a site that
// changed is told apart from a machine that is broken.
enum class Failure {
  kNone,
  kLaunch,      // the driver, a browser or a page could not start, or went away
  kNavigation,  // the page's address never loaded (refused, unreachable, too slow)
  kParse,       // the page loaded, but the reader did not find or read its figures
  kStore,       // the store could not be opened, or refused a record
  kBus,         // the bus address aborted the run
  kDeadline,    // RUN_TIMEOUT passed (or is not a number of seconds)
  kSignal,      // an ending signal (SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM)
  kKilled,      // killed before it could end (SIGKILL, out of memory): told by the next run
};

// The label value of `f` ("launch", "navigation", ...); "" for kNone.
const char* FailureName(Failure f);

struct Run {
  std::string task;   // the file's name and label: [A-Za-z0-9_]+
  double start = 0;   // Unix seconds
  double end = 0;     // Unix seconds; for RenderEnd
  int status = 0;     // the exit status: 0 success, 1 failed, 2 aborted, 128+N signal N
  Failure failure = Failure::kNone;  // for a status other than 0
  Counts counts;
  std::optional<long> run_timeout;  // RUN_TIMEOUT's seconds, when set
  std::string snapshot_dir;         // where the task's snapshots go; empty: none
};

// One sample line of Prometheus' text format: name{labels} value [time].
struct Sample {
  std::string_view series;  // the name and its labels as written: name{...}
  std::string_view name;
  std::string_view labels;  // what is inside the braces; empty without them
  double value = 0;         // as written: NaN and infinities too
};

// Calls `each` for every sample line of `text`, in order; comments, blank
// lines and lines that are no sample (no value, a value that is no number,
// labels never closed) are skipped.
void ForEachSample(std::string_view text, const std::function<void(const Sample&)>& each);

// The value of the label `key` in `labels` (Sample::labels: a="x",b="y"),
// its escapes read, or nullopt.
std::optional<std::string> LabelValue(std::string_view labels, std::string_view key);

// The current time in Unix seconds (with its fraction).
double Now();

// rate_crawler_<task>.prom
std::string FileName(std::string_view task);
// <dir>/rate_crawler_<task>.prom
std::string FilePath(std::string_view dir, std::string_view task);
// The lock file beside it: .rate_crawler_<task>.lock (hidden, and not
// ending in .prom, so the exporter never reads it).
std::string LockName(std::string_view task);

// The file's text when `run` starts, given the text of the previous file
// (empty when there is none): everything carried as it was, with the time
// of this start and this run's settings. A previous run that started and
// never ended is counted as a failed run of kind "killed", unless
// `others_running` (another run of the task may still be under way).
std::string RenderStart(const Run& run, std::string_view previous, bool others_running);

// The file's text when `run` has ended with its status: the last run's
// gauges, the counters with this run added, and the carried figures. A run
// with status 0 is a success; any other status keeps the previous last
// success (0: never), adds one to the failures in a row and counts one
// failed run of kind run.failure.
std::string RenderEnd(const Run& run, std::string_view previous);

// WriteStart and WriteEnd replace the file of run.task in `dir` with
// RenderStart or RenderEnd of what it holds now. The previous file is read
// and the new one written under the lock file in `dir`, waited for while
// other runs take their turns with it (5 s without one giving up, 30 s in
// all); nothing is opened in a way that can block (a FIFO at any of
// the names is refused) and no link in `dir` is followed. Only a regular
// file is read or replaced, and one that cannot be read is left as it is
// (its counters are not reset). The new file is readable by everyone (the
// exporter runs as another user); a reader sees the old file or the new
// one, never a part. On failure the old file stays and the error names the
// file.
//
// With `give_up`, the lock is not waited for past that time (the run's
// deadline), and the write fails saying so.
//
// WriteEnd takes the run's end time itself, once it holds the lock.
//
// WriteStart also gives the mark that this run of the task is under way:
// a descriptor holding a shared lock on .rate_crawler_<task>.running, to be
// kept open until the process ends (however it ends: the kernel lets go of
// it), so that the next run can tell a run that was killed from one that
// still runs.
using GiveUp = std::optional<std::chrono::steady_clock::time_point>;
base::Result<base::UniqueFd> WriteStart(std::string_view dir, const Run& run, GiveUp give_up = {});
base::Status WriteEnd(std::string_view dir, const Run& run, GiveUp give_up = {});

}  // namespace metrics

#endif  // METRICS_METRICS_H_
