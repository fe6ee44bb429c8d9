// What each engine is launched with through Playwright's driver: its
// executable, its sandbox, and Firefox's preferences.
//
//   chromium  Settings::chromium_path, else "chromium" on PATH, else
//             Playwright's own build; the sandbox stays on unless we run
//             as root.
//   firefox   Settings::firefox_path, else "firefox-esr" or "firefox" on
//             PATH (driven through WebDriver BiDi, channel "moz-firefox"),
//             else Playwright's own build; launched with its own touch
//             support on (preferences), for all its pages.
#ifndef BROWSER_LAUNCH_OPTIONS_H_
#define BROWSER_LAUNCH_OPTIONS_H_

#include <nlohmann/json.hpp>

#include "browser/browser.h"
#include "browser/settings.h"

namespace browser {

// The parameters of BrowserType.launch for `engine` (Chromium or Firefox).
nlohmann::json LaunchParams(Engine engine, const Settings& settings);

}  // namespace browser

#endif  // BROWSER_LAUNCH_OPTIONS_H_
