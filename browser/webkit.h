// The WebKit engine: Debian's WebKitGTK (MiniBrowser) driven through its W3C
// WebDriver server, WebKitWebDriver, on a private virtual X display (Xvfb)
// that this process starts.
//
// The pieces: the X display (x_display.h), the WebDriver session client
// (webdriver.h, which says where the executables come from), and the page
// and browser here, whose page script is webkit_page.js.
//
// WebKitWebDriver serves one session at a time, so the browser and each page
// run a WebKitWebDriver and a MiniBrowser of their own, all on one display.
// Selectors are Playwright's (CSS parts joined by " >> ", "nth=N"), with its
// strictness: an action on a selector matching several elements fails.
//
// Touch: WebKitGTK has no touch emulation. A page with touch support gets a
// MiniBrowser that loads a GTK module (webkit_touch_module.cc, handed over
// as a memory file) adding webkit_touch.js to every frame before the page's
// scripts: touch points, touch handlers, TouchEvent, and matchMedia's
// answers for a coarse pointer without hover.
//
// Engine limits (not emulated): the window cannot be narrower than GTK's
// minimum, so a 412 px wide viewport comes out 447 px wide (innerWidth);
// screen.width/height are the display's, 412 by 915, whatever the page
// options say; CSS media queries answer for the display's mouse. After a
// navigation timeout the page stays busy until that load ends; closing it
// still works. WebDriver tells neither the console nor the network, and
// this WebKitGTK's navigation timing has no response status: a page's
// Report says so for each.
//
// No debris: the X server and every WebKitWebDriver are browser-side
// children (side.h), in a process group of their own with default signal
// handling and an empty signal mask; they end with the browser side, and
// MiniBrowser and its helper processes with them. The display takes only
// clients that hold its random cookie (a file in the run directory).
#ifndef BROWSER_WEBKIT_H_
#define BROWSER_WEBKIT_H_

#include <memory>

#include "base/status.h"
#include "browser/browser.h"
#include "browser/side.h"

namespace browser {

// Starts a private X display and WebKitWebDriver on `side` and opens a
// session: a running WebKitGTK browser. Pages get sessions of their own
// (each with its own user agent). Safe to call from any thread, also
// concurrently with the other engines' launches; takes about a second.
base::Result<std::unique_ptr<Browser>> LaunchWebKitGTK(BrowserSide& side);

}  // namespace browser

#endif  // BROWSER_WEBKIT_H_
