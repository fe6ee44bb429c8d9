// Run control: the browser set and the task runner.
#ifndef HELPERS_RUN_H_
#define HELPERS_RUN_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/status.h"
#include "browser/browser.h"

namespace db {
class DB;
}

namespace helpers {

// The reader entry every module offers.
using ParserEntry = std::function<base::Status(
    const base::Context& ctx, db::DB* dbi, browser::Browser& browser,
    const base::Logger& log)>;

struct BrowserSet {
  // The launches still under way (see CreateBrowser with a LineHold).
  class Rest;

  std::unique_ptr<browser::Driver> driver;
  std::shared_ptr<Rest> rest;  // null: every launch was done already
  std::unique_ptr<browser::Browser> chrome;
  std::unique_ptr<browser::Browser> firefox;
  std::unique_ptr<browser::Browser> webkit;

  // Ok once all three browsers run. While launches are under way, waits
  // for them: see CreateBrowser. Gives the same answer at every call.
  base::Status AllUp();
};

// Starts the driver and launches Chromium, Firefox and WebKit. Gives the
// set only when all three run. Otherwise logs ERROR ("could not start
// automation driver", or "could not start browser" for the first failed
// launch in the order Firefox, Chromium, WebKit) and returns that error as
// kind kFatal: the run cannot go on.
base::Result<BrowserSet> CreateBrowser(const base::Logger& log);

// The same, except that it gives the set as soon as Chromium runs, while
// Firefox and WebKit still launch, so that a first read can go on beside
// them. `log` must write through `hold`. From then on `hold` holds every
// line, and the set's firefox and webkit handles wait for AllUp before
// they open a page. AllUp waits for the rest of the launches: when all
// succeeded, it releases the held lines, in their order; otherwise it drops
// them and every later line of `hold`, writes the ERROR "could not start
// browser" of the first failed launch (order Firefox, Chromium, WebKit)
// past the hold, and returns that error as kind kFatal. So the lines are
// those CreateBrowser(log) would give when it fails, and those of the
// whole run when it does not.
base::Result<BrowserSet> CreateBrowser(const base::Logger& log,
                                       base::LineHold& hold);

// Runs `parserExecution` on browser[0] and, when that fails, once more on
// browser[1]. Counts failed attempts in `errCounter` under `parserName` and
// returns the error of the last attempt. An attempt's error that ends the
// run (kFatal, kAbort) is returned at once: no retry, no count, no line.
base::Status ExecTask(const base::Context& ctx, db::DB* dbi,
                      const std::vector<browser::Browser*>& browser,
                      const base::Logger& log,
                      std::map<std::string, int>& errCounter,
                      const std::string& parserName,
                      const ParserEntry& parserExecution);

}  // namespace helpers

#endif  // HELPERS_RUN_H_
