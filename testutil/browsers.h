// Real browsers for the tests of one process: a browser side, Playwright's
// driver and one browser per engine asked for.
#ifndef TESTUTIL_BROWSERS_H_
#define TESTUTIL_BROWSERS_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "browser/launcher.h"
#include "browser/side.h"

namespace testutil {

// A browser side for this test process, with the settings its environment
// gives (CHROMIUM_PATH and the like, as the crawler reads them), whose
// browsers may reach the local servers of `pages` (addresses on them, as
// for the crawler's page addresses). Throws when it cannot be made.
std::unique_ptr<browser::BrowserSide> MakeBrowserSide(std::vector<std::string> pages = {},
                                                      bool verbose = false);

class Browsers {
 public:
  // Launches `engines` together on a new browser side whose browsers may
  // reach the local servers of `pages`. Throws when the side or the driver
  // cannot start, or a launch fails.
  Browsers(const std::vector<browser::Engine>& engines, std::vector<std::string> pages,
           bool verbose = false);
  // Ends the browsers, the driver and the side. Call it before static
  // destruction (from TearDownTestSuite or a global tear-down): a request
  // arriving while the HTTP library's statics go would touch freed memory.
  ~Browsers();

  browser::Browser& Get(browser::Engine e) { return *browsers_.at(e); }
  browser::BrowserSide& side() { return *side_; }
  browser::Launcher& launcher() { return *launcher_; }

 private:
  std::unique_ptr<browser::BrowserSide> side_;
  std::unique_ptr<browser::Launcher> launcher_;
  std::map<browser::Engine, std::unique_ptr<browser::Browser>> browsers_;
};

}  // namespace testutil

#endif  // TESTUTIL_BROWSERS_H_
