#include "cmd/crawler/settings.h"

#include "cmd/crawler/end.h"
#include "cmd/crawler/tasks.h"
#include "proc/environment.h"

namespace crawler {

Settings Settings::Read() {
  const std::vector<std::string> env = proc::CurrentEnvironment();
  auto get = [&env](const char* name) { return proc::Lookup(env, name).value_or(""); };
  Settings s;
  s.dburi = get("DBURI");
  s.who = get("WHO");
  s.run_timeout = RunDeadline(get("RUN_TIMEOUT"));
  s.metrics_dir = get("METRICS_DIR");
  s.bus = pub::ReadOptions(get("NATS_JETSTREAM"));
  s.phases = !get("CRAWLER_PHASES").empty();
  s.snapshots = snapshot::Settings::From(get("SNAPSHOT_DIR"), get("SNAPSHOT_KEEP"));
  s.browser = browser::Settings::FromEnvironment(env);
  s.browser.page_addresses = {get(PickTask(s.who).page_variable)};
  // The driver's diagnostics go to standard error.
  s.browser.verbose = true;
  return s;
}

}  // namespace crawler
