// When each source was last checked, from the crawler's metrics files
// (METRICS_DIR): the store keeps changes only, so figures unchanged for a
// week look the same there as a source that has not been read for a week.
#ifndef REPORT_FRESHNESS_H_
#define REPORT_FRESHNESS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace report {

// What the metrics file of one task says of its last run.
struct TaskRun {
  std::string task;
  std::string file;                    // its name in the directory
  std::optional<double> last_run;      // when it ended, Unix seconds
  std::optional<double> last_success;  // 0: never
  std::optional<int> exit_status;      // 0 success, 1 failed, 2 aborted
  std::optional<int64_t> failures_in_a_row;
};

// A run older than this when the page is made means the crawls stopped.
constexpr int64_t kLateAfter = 30 * 60;

enum class State { kOk, kFailing, kLate, kUnknown };

struct Freshness {
  std::string dir;
  std::vector<TaskRun> tasks;  // by task name
  // Files left out: not a regular file, too large, unreadable, or naming
  // no task; one line each.
  std::vector<std::string> skipped;

  // The run of the task that stores rows of reader `parser`, or null.
  const TaskRun* Find(std::string_view parser) const;
};

// The task whose runs store rows with reader tag `parser` (the APAP
// reader's tag is "apap", its task "apa"; every other tag is its task's
// name).
std::string TaskOf(std::string_view parser);

// `run`'s state at `now`; kUnknown for null or a file without the last
// run's time.
State StateOf(const TaskRun* run, int64_t now);

// "ok", "failing", "late" or "unknown".
const char* StateName(State s);

// Reads every rate_crawler_<task>.prom in `dir`. Only regular files are
// read, opened without following a link and without waiting (a pipe or a
// device under that name is skipped, never read), each up to 1 MiB. Of two
// files of one task the one with the later run counts. Fails, with a
// one-line reason, when `dir` cannot be read.
base::Result<Freshness> ReadMetrics(const std::string& dir);

// The samples of one metrics text (Prometheus' text format) that the page
// uses; for tests. Samples without a task label are left out.
std::vector<TaskRun> ParseMetrics(std::string_view text, const std::string& file);

}  // namespace report

#endif  // REPORT_FRESHNESS_H_
