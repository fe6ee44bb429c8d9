// What a run leaves for the people who run the crawler: its metrics file
// (METRICS_DIR) and a snapshot of every failed attempt's page
// (SNAPSHOT_DIR). Each is off when its setting is unset, and then nothing
// of the run changes.
#ifndef CMD_CRAWLER_WATCH_H_
#define CMD_CRAWLER_WATCH_H_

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

  // The figures of the run so far that the store does not count itself.
  metrics::Counts& counts() { return counts_; }

  // Writes the metrics file of a run that ends with `status`. A file that
  // cannot be written costs one line on standard error.
  void Finish(int status);

 private:
  std::string task_;
  std::string metrics_dir_;
  double start_;
  metrics::Counts counts_;
  db::InspectCounts inspections_;  // what the store did, counted by Inspect
  std::optional<snapshot::Recorder> recorder_;
};

}  // namespace crawler

#endif  // CMD_CRAWLER_WATCH_H_
