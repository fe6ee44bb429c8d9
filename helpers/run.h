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
  std::unique_ptr<browser::Driver> driver;
  std::unique_ptr<browser::Browser> chrome;
  std::unique_ptr<browser::Browser> firefox;
  std::unique_ptr<browser::Browser> webkit;
};

// Starts the driver and launches Chromium, Firefox and WebKit. Gives the
// set only when all three run. Otherwise logs ERROR ("could not start
// automation driver", or "could not start browser" for the first failed
// launch in the order Firefox, Chromium, WebKit) and returns that error as
// kind kFatal: the run cannot go on.
base::Result<BrowserSet> CreateBrowser(const base::Logger& log);

// Runs `parserExecution` on browser[0] and, when that fails, once more on
// browser[1]. Counts failed attempts in `errCounter` under `parserName` and
// returns the error of the last attempt. An attempt's error that ends the
// run (kFatal) is returned at once: no retry, no count, no line.
base::Status ExecTask(const base::Context& ctx, db::DB* dbi,
                      const std::vector<browser::Browser*>& browser,
                      const base::Logger& log,
                      std::map<std::string, int>& errCounter,
                      const std::string& parserName,
                      const ParserEntry& parserExecution);

}  // namespace helpers

#endif  // HELPERS_RUN_H_
