// Run control (the browser set and the task runner) and the page helpers
// every reader uses.
#ifndef HELPERS_HELPERS_H_
#define HELPERS_HELPERS_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/history.h"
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

// Starts the driver and launches Chromium, Firefox and WebKit. Returns only
// when all three run; otherwise logs the failure and exits with status 1.
BrowserSet CreateBrowser(const base::Logger& log);

// Runs `parserExecution` on browser[0] and, when that fails, once more on
// browser[1]. Counts failed attempts in `errCounter` under `parserName` and
// returns the error of the last attempt.
base::Status ExecTask(const base::Context& ctx, db::DB* dbi,
                      const std::vector<browser::Browser*>& browser,
                      const base::Logger& log,
                      std::map<std::string, int>& errCounter,
                      const std::string& parserName,
                      const ParserEntry& parserExecution);

// Opens a fresh page with a random mobile user agent, touch support and a
// 412 by 915 viewport and screen, runs `body` on it and closes the page on
// every way out. When no page can be made, logs ERROR "creating page" and
// exits with status 1.
base::Status WithMobilePage(browser::Browser& browser, const base::Logger& log,
                            const std::function<base::Status(browser::Page&)>& body);

// The ExecParser of a reader that gives one record: on a mobile page, reads
// with `scrape` and hands the record to the store's Inspect, whose result
// is returned; a failed read is returned as it is.
base::Status ReadAndInspect(
    browser::Browser& browser, const base::Logger& log, db::DB* dbi,
    const std::function<base::Result<base::History>(browser::Page&)>& scrape);

// A random mobile user-agent text.
std::string NewMobileUA();
// The same, with the draws taken from `draw(n)`, which gives 0..n-1.
std::string NewMobileUA(const std::function<int(int)>& draw);

// The number in a rate text: digits (Unicode category N) and full stops
// kept, everything else dropped; 0 when nothing is left.
double Normalize(std::string_view val);

// Canonical decomposition, nonspacing marks removed, canonical composition.
std::string RemoveAccent(std::string_view str);

// Unicode simple lower-case mapping of each character; invalid UTF-8 bytes
// become U+FFFD.
std::string ToLower(std::string_view str);

}  // namespace helpers

#endif  // HELPERS_HELPERS_H_
