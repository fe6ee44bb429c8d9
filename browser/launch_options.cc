#include "browser/launch_options.h"

#include <unistd.h>

#include <initializer_list>
#include <string>

#include "proc/find.h"

namespace browser {
namespace {

// The first of `names` found on `search_path`, or "".
std::string FirstOnPath(std::initializer_list<const char*> names, const std::string& search_path) {
  for (const char* n : names) {
    base::Result<std::string> p = proc::FindExecutable(n, search_path);
    if (p.ok()) return p.value;
  }
  return "";
}

}  // namespace

nlohmann::json LaunchParams(Engine engine, const Settings& settings) {
  nlohmann::json p = nlohmann::json::object();
  switch (engine) {
    case Engine::kChromium: {
      std::string exe = settings.chromium_path;
      if (exe.empty()) exe = FirstOnPath({"chromium"}, settings.search_path);
      if (!exe.empty()) p["executablePath"] = exe;
      // Playwright turns the sandbox off unless asked; keep it for
      // everyone but root, for whom Chromium refuses to start with it, and
      // where the side has not found it impossible.
      p["chromiumSandbox"] = geteuid() != 0 && settings.browser_sandboxes;
      break;
    }
    case Engine::kFirefox: {
      std::string exe = settings.firefox_path;
      if (exe.empty()) exe = FirstOnPath({"firefox-esr", "firefox"}, settings.search_path);
      if (!exe.empty()) {
        p["channel"] = "moz-firefox";
        p["executablePath"] = exe;
      }
      // Playwright sends no touch emulation to Firefox over BiDi; the
      // browser's own touch support, switched on for all its pages: touch
      // events, touch points, and a coarse primary pointer without hover
      // (so CSS media queries answer as on a phone, not only matchMedia).
      // A crawl reads one page: one content process and no helper
      // processes start sooner and cost less CPU. Add-ons only from the
      // profile, which has none: Firefox's built-in ones (form autofill,
      // picture-in-picture, the new-tab page and the like, none of which a
      // site read here needs) cost CPU and launch time in a process of
      // their own (docs/speed.md has the figures). Network changes are
      // ignored: one seen in the private network a second or two after
      // launch made Firefox close each connection still waiting for its
      // answer 5 s later (NS_ERROR_ABORT on a slow page); a run reads one
      // page on one network.
      p["firefoxUserPrefs"] = {{"dom.w3c_touch_events.enabled", 1},
                               {"dom.w3c_touch_events.legacy_apis.enabled", true},
                               {"dom.maxtouchpoints.testing.value", 5},
                               {"ui.primaryPointerCapabilities", 1},
                               {"ui.allPointerCapabilities", 1},
                               {"dom.ipc.processCount", 1},
                               {"dom.ipc.processPrelaunch.enabled", false},
                               {"fission.autostart", false},
                               {"fission.webContentIsolationStrategy", 0},
                               {"media.rdd-process.enabled", false},
                               {"media.utility-process.enabled", false},
                               {"network.process.enabled", false},
                               {"extensions.enabledScopes", 1},
                               {"network.notify.changed", false}};
      break;
    }
    case Engine::kWebKit:
      break;
  }
  return p;
}

}  // namespace browser
