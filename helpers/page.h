// The page every reader reads on, and the hand-over of one record to the
// store.
#ifndef HELPERS_PAGE_H_
#define HELPERS_PAGE_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/history.h"
#include "base/log.h"
#include "base/status.h"
#include "browser/browser.h"

namespace db {
class DB;
}

namespace helpers {

// Opens a fresh page with a random mobile user agent, touch support and a
// 412 by 915 viewport and screen, runs `body` on it and closes the page on
// every way out. Before it closes, the page goes to browser.ReadFailed when
// `body` fails, to browser.ReadSucceeded when it succeeds (whatever they
// do, the result stays). When no page can be made, logs ERROR "creating
// page" and returns that error as kind kFatal: the run cannot go on.
base::Status WithMobilePage(browser::Browser& browser, const base::Logger& log,
                            const std::function<base::Status(browser::Page&)>& body);

// For a reader that has read all it needs from `page` (opened on
// `browser`), before its records go to the store (which may first wait
// for the other browsers to come up): closes the page now, so that the
// browser stops spending work on it, unless the browser watches its pages
// (Browser::WatchesPages), whose watcher may still want to look at it;
// then WithMobilePage closes it at the end, as always. Either way the page
// is closed by the time WithMobilePage returns, and the close's outcome
// changes nothing.
void DoneWithPage(const browser::Browser& browser, browser::Page& page);

// The ExecParser of a reader that gives one record: on a mobile page, reads
// with `scrape` and hands the record to the store's Inspect, whose result
// (an abort included) is returned; a failed read is returned as it is.
base::Status ReadAndInspect(
    browser::Browser& browser, const base::Logger& log, db::DB* dbi,
    const std::function<base::Result<base::History>(browser::Page&)>& scrape);

// A reader's first step: navigates `page` to `url`. On failure logs ERROR
// "could not get info" with the error as "error" on `log` (the reader's
// own logger) and returns the error.
base::Status OpenOrLog(browser::Page& page, const std::string& url, double timeout_ms,
                       const base::Logger& log);

// `read` (what a reader read from its page) as it is; when it failed, its
// error is first logged at ERROR as `msg` with the error as "err" on `log`.
template <typename T>
base::Result<T> ReadOrLog(base::Result<T> read, std::string_view msg, const base::Logger& log) {
  if (!read.ok()) log.Error(msg, {{"err", read.status}});
  return read;
}

// Which figure's text a reader converts first: when both texts are
// malformed, their conversion messages come out in this order.
enum class FirstConverted { kBuy, kSell };

// A record read now from the texts of its figures, each normalized, the
// one `first` names before the other.
base::History Record(std::string name, std::string parser, std::string_view compra,
                     std::string_view venta, FirstConverted first);

}  // namespace helpers

#endif  // HELPERS_PAGE_H_
