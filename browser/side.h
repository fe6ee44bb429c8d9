// The browser side of a run and its one owner: the run directory, the
// private network, the start-up cache directory and the browser-side
// children, made in that order and ended in the reverse one.
//
// Every browser-side process (the driver, the browsers and their helpers,
// the X server, the WebDriver servers) is inside the side's boundary
// (sandbox/boundary.h), which ends them all at once. By default that is the
// private network's PID namespace: the kernel ends them all, also when
// this process dies without ending the side.
//
// With Isolation::kContainer there is no private network: the children
// run in the container's namespaces as this process's descendants, which
// the boundary kills as a tree (container.h); what listens (WebKitWebDriver)
// listens on the container's loopback, which no process outside the
// container reaches. Where the container refuses what they need, the
// browsers' own sandboxes are off, and the side says so on standard error.
#ifndef BROWSER_SIDE_H_
#define BROWSER_SIDE_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "sandbox/boundary.h"
#include "sandbox/rundir.h"
#include "browser/settings.h"
#include "proc/child.h"
#include "proc/environment.h"

namespace browser {

class BrowserSide {
 public:
  // Makes the run directory (after removing those of runs that are gone),
  // the private network (or, in a container, takes its descendants as the
  // side's), and checks the cache directory: one warning line
  // on standard error when settings.cache_dir is given but cannot be
  // used, and the run goes on without it. Make it on a thread that lives
  // as long as the side (the private network dies with that thread).
  static base::Result<std::unique_ptr<BrowserSide>> Make(Settings settings);

  ~BrowserSide();  // End()
  BrowserSide(const BrowserSide&) = delete;
  BrowserSide& operator=(const BrowserSide&) = delete;

  const Settings& settings() const { return settings_; }
  const sandbox::RunDirectory& run_directory() const { return *run_dir_; }
  // A new socket (socket(2)'s arguments; close-on-exec) in the browser
  // side's network: what it connects to is what the children listen on.
  // Thread-safe.
  base::Result<int> Socket(int domain, int type, int protocol = 0);
  // A TCP port on the browser side's 127.0.0.1 that was free when asked.
  base::Result<int> FreePort();
  // The checked cache directory, when the run keeps start-up caches.
  const std::optional<std::string>& cache_dir() const { return cache_dir_; }

  // The environment of a browser-side child: what it may see of the
  // crawler's, with a home and temporary directory in the run directory,
  // and `changes` applied.
  std::vector<std::string> ChildEnvironment(const proc::EnvChanges& changes = {}) const;

  // Starts a browser-side child: `launch` inside the side's boundary. It
  // ends with the side; its owner may stop it before.
  // Thread-safe. Fails once the side has ended.
  base::Result<std::shared_ptr<proc::ChildProcess>> Start(proc::ChildLaunch launch);

  // Where an executable is: `name` found on the crawler's PATH.
  base::Result<std::string> Find(const std::string& name) const;

  // Ends everything at once: every process inside the boundary killed, the
  // children reaped, the boundary closed (pasta stopped), the run directory
  // removed. Idempotent; from any thread (a run's deadline ends it from
  // another).
  void End();

 private:
  explicit BrowserSide(Settings settings) : settings_(std::move(settings)) {}

  Settings settings_;
  std::unique_ptr<sandbox::RunDirectory> run_dir_;
  std::unique_ptr<sandbox::Boundary> boundary_;
  proc::EnvChanges sandbox_env_;  // the children's, when their sandboxes are off
  std::optional<std::string> cache_dir_;
  std::mutex mu_;  // the children, and whether the side has ended
  std::vector<std::weak_ptr<proc::ChildProcess>> children_;
  bool ended_ = false;
};

}  // namespace browser

#endif  // BROWSER_SIDE_H_
