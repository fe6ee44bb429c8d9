// The crawler's settings: the environment variables a run uses, read once
// at its start and handed down from here. Two kinds are read elsewhere, as
// their owners say: NATSURI by the store's publisher at every record, and
// each reader's page address by its reader at program start.
#ifndef CMD_CRAWLER_SETTINGS_H_
#define CMD_CRAWLER_SETTINGS_H_

#include <string>

#include "browser/settings.h"
#include "snapshot/snapshot.h"

namespace crawler {

struct Settings {
  std::string dburi;        // DBURI as read ("" when unset)
  std::string who;          // WHO as read
  std::string run_timeout;  // RUN_TIMEOUT as read
  std::string metrics_dir;  // METRICS_DIR; empty: no metrics file
  std::string pushgateway;  // METRICS_PUSHGATEWAY; empty: nothing pushed
  std::string jetstream;    // NATS_JETSTREAM as read
  bool phases = false;      // CRAWLER_PHASES given: the run's phase times on stderr
  snapshot::Settings snapshots;
  browser::Settings browser;

  // The settings of this process's environment.
  static Settings Read();
};

}  // namespace crawler

#endif  // CMD_CRAWLER_SETTINGS_H_
