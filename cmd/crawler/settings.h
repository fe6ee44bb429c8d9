// The crawler's settings: the environment variables a run uses, read once
// at its start, each checked and turned into its value here (or the error
// that aborts the run, which main reports in its turn), and handed down
// from here. Two kinds are read elsewhere, as
// their owners say: NATSURI by the store's publisher at every record, and
// each reader's page address by its reader at program start.
#ifndef CMD_CRAWLER_SETTINGS_H_
#define CMD_CRAWLER_SETTINGS_H_

#include <optional>
#include <string>

#include "base/status.h"
#include "browser/settings.h"
#include "pub/pub.h"
#include "snapshot/snapshot.h"

namespace crawler {

struct Settings {
  std::string dburi;        // DBURI as read ("" when unset)
  std::string who;          // WHO as read
  // RUN_TIMEOUT: the run's deadline in whole seconds, nullopt when unset.
  base::Result<std::optional<long>> run_timeout;
  std::string metrics_dir;  // METRICS_DIR; empty: no metrics file
  base::Result<pub::Options> bus;  // NATS_JETSTREAM
  bool phases = false;      // CRAWLER_PHASES given: the run's phase times on stderr
  snapshot::Settings snapshots;
  browser::Settings browser;

  // The settings of this process's environment.
  static Settings Read();
};

}  // namespace crawler

#endif  // CMD_CRAWLER_SETTINGS_H_
