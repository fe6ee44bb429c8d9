// Playwright's driver as a child of the browser side: Node.js running the
// driver's prelude (driver_prelude.js) and then its cli.js run-driver,
// spoken to through a Transport over its standard input and output.
//
// The driver and its browsers get a directory of their own in the run
// directory (their TMPDIR), which holds every file they leave; it goes when
// the driver is shut down, or with the run directory.
#ifndef BROWSER_DRIVER_PROCESS_H_
#define BROWSER_DRIVER_PROCESS_H_

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "browser/settings.h"
#include "browser/side.h"
#include "browser/transport.h"
#include "proc/child.h"

namespace browser {

class DriverProcess {
 public:
  // Starts the driver in `side` (from any thread). With `cached`, where the
  // side keeps start-up caches, the driver keeps its modules' compiled code
  // there.
  static base::Result<std::unique_ptr<DriverProcess>> Start(BrowserSide& side, bool cached = true);

  ~DriverProcess();  // Shutdown()
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  // The pipes to the driver; they fail with kind kClosed once it is gone.
  const std::shared_ptr<Transport>& transport() const { return transport_; }

  pid_t pid() const { return child_->pid(); }

  // Closes the driver's input, so that it closes its browsers and exits,
  // and waits for that (bounded), reading what it still writes; SIGTERM if
  // it lingers, SIGKILL as a last resort. Then removes its directory.
  // Idempotent.
  void Shutdown();

 private:
  DriverProcess() = default;

  std::shared_ptr<proc::ChildProcess> child_;
  std::shared_ptr<Transport> transport_;
  std::string directory_;  // the TMPDIR of the driver and its browsers
  bool shut_down_ = false;
};

// The command line that starts the driver with `settings`, resolved as
// Start would: node's path, "-e" and the prelude, the cli.js path,
// "run-driver". Fails when either file is missing.
base::Result<std::vector<std::string>> DriverCommand(const Settings& settings);

}  // namespace browser

#endif  // BROWSER_DRIVER_PROCESS_H_
