// What a run leaves for the people who run the crawler: its metrics file
// (METRICS_DIR) and a snapshot of every failed attempt's page
// (SNAPSHOT_DIR). Each is off when its setting is unset, and then nothing
// of the run changes.
#ifndef CMD_CRAWLER_WATCH_H_
#define CMD_CRAWLER_WATCH_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "db/inspect.h"
#include "helpers/run.h"
#include "metrics/metrics.h"
#include "snapshot/snapshot.h"

namespace crawler {

class Watch {
 public:
  // Reads the settings and takes the run's start time.
  Watch(std::string task, const base::Logger& log);

  // `entry` with each call watched as one attempt: counted when it fails,
  // its lines kept and its page saved for a snapshot. `entry` itself when
  // both settings are off.
  helpers::ParserEntry Attempts(helpers::ParserEntry entry);

  // Where the store adds up what it did, for the metrics file (given to
  // the store handle).
  db::InspectCounts* Inspections() { return &inspections_; }

  // Forgets the attempts counted so far: a run whose launch failed made
  // none that count.
  void ForgetAttempts() { failed_attempts_ = 0; }

  // Writes the metrics file of a run that ends with `status`. A file that
  // cannot be written costs one line on standard error. From any thread,
  // while the readers may still run.
  void Finish(int status);

 private:
  std::string task_;
  std::string metrics_dir_;
  double start_;
  std::atomic<int64_t> failed_attempts_{0};
  db::InspectCounts inspections_;  // what the store did, counted by Inspect
  std::optional<snapshot::Recorder> recorder_;
};

}  // namespace crawler

#endif  // CMD_CRAWLER_WATCH_H_
