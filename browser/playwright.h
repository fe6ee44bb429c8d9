// The typed objects over a Connection: Playwright's BrowserType, Browser,
// BrowserContext, Page and Frame, offering what browser.h promises.
//
// Launch settings come from the environment:
//   chromium  CHROMIUM_PATH, else "chromium" on PATH, else Playwright's own
//             build; the sandbox stays on unless we run as root.
//   firefox   FIREFOX_PATH, else "firefox-esr" or "firefox" on PATH (driven
//             through WebDriver BiDi, channel "moz-firefox"), else
//             Playwright's own build; launched with its own touch support
//             on (preferences), for all its pages.
//   webkit    Playwright's own build when installed, else WebKitGTK through
//             its WebDriver server (webkit.h).
#ifndef BROWSER_PLAYWRIGHT_H_
#define BROWSER_PLAYWRIGHT_H_

#include <memory>

#include "base/status.h"
#include "browser/browser.h"
#include "browser/transport.h"

namespace browser {

// Starts the driver with `options` and says hello; Driver::Start is this
// with the default options and `verbose`.
base::Result<std::unique_ptr<Driver>> StartDriver(
    const Transport::Options& options);

}  // namespace browser

#endif  // BROWSER_PLAYWRIGHT_H_
