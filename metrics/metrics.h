// Run metrics for Prometheus' node exporter: one text file per task, in the
// exporter's textfile directory, rewritten whole at the end of every run.
//
// The file <dir>/rate_crawler_<task>.prom holds one gauge per figure below,
// each labelled task="<task>". Two figures are carried over from the file
// the previous run left: the time of the last success and the number of
// failed runs in a row.
#ifndef METRICS_METRICS_H_
#define METRICS_METRICS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace metrics {

// What a run did, counted while it ran.
struct Counts {
  int64_t failed_attempts = 0;     // reader attempts that returned an error
  int64_t records_read = 0;        // records the readers handed to the store
  int64_t changes_stored = 0;      // history rows written
  int64_t messages_published = 0;  // change messages the bus accepted
  int64_t bus_failures = 0;        // bus connects or publishes that failed
};

struct Run {
  std::string task;   // the task name: [a-z]+, as the task table gives it
  double start = 0;   // Unix seconds
  double end = 0;     // Unix seconds
  int status = 0;     // the exit status: 0 success, 1 failed, 2 aborted
  Counts counts;
};

// The current time in Unix seconds (with its fraction).
double Now();

// <dir>/rate_crawler_<task>.prom
std::string FilePath(std::string_view dir, std::string_view task);

// The file's text for `run`, given the text of the previous file (empty when
// there is none or it cannot be read). A run with status 0 is a success;
// any other status keeps the previous last success (0: never) and adds one
// to the failures in a row.
std::string Render(const Run& run, std::string_view previous);

// Writes the file for `run` into `dir`: a temporary file in `dir`, then a
// rename over the old one, so that a reader sees the old file or the new
// one, never a part. The file can be read by everyone (the exporter runs
// as another user). On failure nothing is left behind but the old file.
base::Status Write(std::string_view dir, const Run& run);

}  // namespace metrics

#endif  // METRICS_METRICS_H_
