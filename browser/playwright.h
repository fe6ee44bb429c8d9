// The typed objects over a Connection, as Playwright's own clients have
// them: Browser, BrowserContext, Page and Frame, offering what browser.h
// promises for Chromium and Firefox.
#ifndef BROWSER_PLAYWRIGHT_H_
#define BROWSER_PLAYWRIGHT_H_

#include <memory>
#include <string>

#include "browser/browser.h"
#include "browser/connection.h"

namespace browser {

// The browser `guid` of the driver behind `conn`, of engine `engine`. Its
// pages each have a context of their own, closed with the page.
std::unique_ptr<Browser> PlaywrightBrowserOf(std::shared_ptr<Connection> conn,
                                             std::string guid, Engine engine);

// The guid of an object reference in a driver's answer ({"guid": ...}), or
// "" when there is none.
std::string GuidOf(const json& v);

}  // namespace browser

#endif  // BROWSER_PLAYWRIGHT_H_
