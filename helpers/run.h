// Run control: the browser set and the task runner.
#ifndef HELPERS_RUN_H_
#define HELPERS_RUN_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/latch.h"
#include "base/log.h"
#include "base/status.h"
#include "browser/browser.h"
#include "browser/launcher.h"
#include "browser/side.h"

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

  std::unique_ptr<browser::Launcher> launcher;
  std::shared_ptr<Rest> rest;  // null: every launch was done already
  std::unique_ptr<browser::Browser> chrome;
  std::unique_ptr<browser::Browser> firefox;
  std::unique_ptr<browser::Browser> webkit;
  // Opens once all three browsers run (ok), or once a launch has failed
  // (its error, kind kFatal, the ERROR line written). Open from the start
  // when the set was made whole.
  std::shared_ptr<base::Latch> up = std::make_shared<base::Latch>();

  // Ok once all three browsers run; waits for the launches under way. Gives
  // the same answer at every call.
  base::Status AllUp() const { return up->Wait(); }
};

// Makes the run's browser side. When it cannot be made, logs ERROR "could
// not start automation driver" (the side is where the driver runs) and
// returns that error as kind kFatal: the run cannot go on.
base::Result<std::unique_ptr<browser::BrowserSide>> MakeBrowserSide(const base::Logger& log,
                                                                   browser::Settings settings);

// Starts the driver on `side` and launches Chromium, Firefox and WebKit.
// Gives the set only when all three run. Otherwise logs ERROR ("could not
// start automation driver", or "could not start browser" for the first
// failed launch in the order Firefox, Chromium, WebKit) and returns that
// error as kind kFatal: the run cannot go on.
base::Result<BrowserSet> CreateBrowser(const base::Logger& log, browser::BrowserSide& side);

// The same, except that it gives the set as soon as Chromium runs, while
// Firefox and WebKit still launch, so that a first read can go on beside
// them. `log` must write through `hold`. From then on `hold` holds every
// line, and the set's firefox and webkit handles wait for the launches
// before they open a page. When the launches are done (on a thread of
// their own): when all succeeded, the held lines are released, in their
// order, and `up` opens; otherwise the held lines and every later line of
// `hold` are dropped, the ERROR "could not start browser" of the first
// failed launch (order Firefox, Chromium, WebKit) is written past the
// hold, and `up` opens with that error (kind kFatal), at once: whoever
// runs the task ends the run then. So the lines are those
// CreateBrowser(log, side) would give when it fails, and those of the
// whole run when it does not.
base::Result<BrowserSet> CreateBrowser(const base::Logger& log, base::LineHold& hold,
                                       browser::BrowserSide& side);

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
