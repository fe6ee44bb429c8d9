// What a run leaves for the people who run the crawler: its metrics file
// (METRICS_DIR) and a snapshot of every failed attempt's page
// (SNAPSHOT_DIR). Each is off when its setting is unset, and then nothing
// of the run changes.
#ifndef CMD_CRAWLER_WATCH_H_
#define CMD_CRAWLER_WATCH_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/log.h"
#include "base/status.h"
#include "db/inspect.h"
#include "helpers/run.h"
#include "metrics/metrics.h"
#include "snapshot/snapshot.h"

namespace crawler {

class Watch {
 public:
  // Takes the run's start time, and its deadline from now. `name`: the
  // run's name (see NameRun); the rest as the settings give them
  // (`run_timeout`: RUN_TIMEOUT's deadline, or why it is none). Writes
  // nothing.
  Watch(std::string name, std::string metrics_dir, snapshot::Settings snapshots,
        const base::Result<std::optional<long>>& run_timeout, const base::Logger& log);

  // Marks the start in the metrics file, waiting for its lock no later
  // than the run's deadline: arm the deadline first. Once.
  void Start();

  // `entry` with each call watched as one attempt: counted and told apart
  // by where it failed, its lines kept and its page saved for a snapshot
  // (the reader reads with a browser handle that shows its failed pages
  // here). `entry` itself when both settings are off.
  helpers::ParserEntry Attempts(helpers::ParserEntry entry);

  // Where the store adds up what it did, for the metrics file (given to
  // the store handle).
  db::InspectCounts* Inspections() { return &inspections_; }

  // The browser set did not come up: the run failed in its launch, and
  // the attempts counted so far do not count.
  void LaunchFailed();

  // Writes the metrics file of a run that ends with `status`, ended by the
  // run deadline when `deadline_passed`, waiting for its lock no later
  // than kEndGrace past the run's deadline. A file that cannot be written
  // (or locked in time) costs one line on standard error. From any thread,
  // while the readers may still run.
  void Finish(int status, bool deadline_passed);

 private:
  void NoteFailedPage(browser::Page& page);
  metrics::Failure FailureOf(int status, bool deadline_passed) const;

  std::string name_;
  std::string metrics_dir_;
  double start_;
  std::optional<long> run_timeout_;
  bool run_timeout_ok_ = true;  // RUN_TIMEOUT reads as a deadline
  std::string snapshot_dir_;  // the task's own, when snapshots are on
  base::UniqueFd running_;    // this run's mark beside the metrics file

  std::atomic<int64_t> failed_attempts_{0};
  std::atomic<bool> attempted_{false};
  std::atomic<bool> launch_failed_{false};
  std::atomic<metrics::Failure> last_failure_{metrics::Failure::kNone};  // of the last attempt
  std::atomic<bool> page_loaded_{false};  // the failed attempt's page showed a web address
  db::InspectCounts inspections_;         // what the store did, counted by Inspect
  std::optional<snapshot::Recorder> recorder_;
  metrics::GiveUp deadline_;  // the run's, when RUN_TIMEOUT gives one
};

// How long past the run's deadline its end may wait for the metrics lock.
inline constexpr std::chrono::seconds kEndGrace{2};

}  // namespace crawler

#endif  // CMD_CRAWLER_WATCH_H_
