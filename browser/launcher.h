// Starting a run's browsers on its browser side: Playwright's driver for
// Chromium and Firefox (each engine's launch options in launch_options.h),
// and WebKitGTK beside it (webkit.h) where Playwright's own WebKit build is
// not installed.
#ifndef BROWSER_LAUNCHER_H_
#define BROWSER_LAUNCHER_H_

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "browser/browser.h"
#include "browser/side.h"

namespace browser {

class Connection;
class DriverProcess;
struct KeptFirefox;

class Launcher {
 public:
  // Starts Playwright's driver on `side` and says hello. The side outlives
  // the launcher.
  static base::Result<std::unique_ptr<Launcher>> Start(BrowserSide& side);

  // Shuts the driver down: browsers and pages still held elsewhere fail
  // from then on.
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Launches under way, started by StartLaunches. Take each one once; the
  // others go on launching meanwhile. Destroying it waits for the launches
  // not yet taken and closes what they gave.
  class Launches {
   public:
    virtual ~Launches() = default;
    // Waits for the launch of engines[i] and gives its browser.
    virtual base::Result<std::unique_ptr<Browser>> Take(size_t i) = 0;
  };

  // Starts launching the engines, concurrently, and returns at once. The
  // launcher outlives the Launches.
  std::unique_ptr<Launches> StartLaunches(const std::vector<Engine>& engines);

  // StartLaunches, then every launch taken. Results come in the order of
  // `engines`.
  std::vector<base::Result<std::unique_ptr<Browser>>> LaunchAll(const std::vector<Engine>& engines);

  base::Result<std::unique_ptr<Browser>> Launch(Engine e);

  // For the very end of a run, after its last read. Where the run keeps
  // its browsers' start-up caches and has none yet, or stale ones, closes
  // the browser that wrote them, so that it writes them out, and keeps them
  // for the next run. Bounded by about `timeout_ms`; a failure keeps
  // nothing and says nothing.
  void KeepStartCaches(double timeout_ms);

 private:
  Launcher(BrowserSide& side, std::unique_ptr<DriverProcess> driver,
           std::shared_ptr<Connection> conn, nlohmann::json playwright);
  std::string TypeGuid(Engine e) const;
  // WebKit through WebKitGTK: Playwright's own build is not installed.
  bool UsesWebKitGTK(Engine e) const;
  // The kept Firefox of this run, its profile seeded; null when the run
  // keeps nothing, or when its profile cannot be made (it then starts as
  // without the cache).
  std::shared_ptr<KeptFirefox> SeedFirefox();

  BrowserSide& side_;
  std::unique_ptr<DriverProcess> driver_;
  std::shared_ptr<Connection> conn_;
  nlohmann::json playwright_;
  std::shared_ptr<KeptFirefox> kept_;
};

}  // namespace browser

#endif  // BROWSER_LAUNCHER_H_
