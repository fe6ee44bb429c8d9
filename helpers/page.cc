// The page every reader opens: a phone-sized touch screen with a fresh
// mobile user agent, closed on every way out.
#include "helpers/page.h"

#include <memory>
#include <utility>

#include "base/time.h"
#include "db/inspect.h"
#include "helpers/text.h"
#include "helpers/ua.h"

namespace helpers {
namespace {

browser::PageOptions MobilePageOptions() {
  browser::PageOptions o;
  o.user_agent = NewMobileUA();
  o.has_touch = true;
  o.viewport_width = 412;
  o.viewport_height = 915;
  o.screen_width = 412;
  o.screen_height = 915;
  return o;
}

}  // namespace

base::Status WithMobilePage(
    browser::Browser& browser, const base::Logger& log,
    const std::function<base::Status(browser::Page&)>& body) {
  base::Result<std::unique_ptr<browser::Page>> page =
      browser.NewPage(MobilePageOptions());
  if (!page.ok()) {
    log.Error("creating page", {{"error", page.status}});
    return base::Status::Error(page.status.message(), base::Status::Kind::kFatal);
  }
  base::Status result;
  try {
    result = body(*page.value);
    if (!result.ok()) {
      browser.ReadFailed(*page.value, result);
    } else {
      browser.ReadSucceeded(*page.value);
    }
  } catch (...) {
    (void)page.value->Close();  // the exception is what the caller gets
    throw;
  }
  // The close's outcome does not change the result.
  (void)page.value->Close();
  return result;
}

void DoneWithPage(const browser::Browser& browser, browser::Page& page) {
  if (!browser.WatchesPages()) (void)page.Close();  // outcome not looked at, as at the end
}

base::Status ReadAndInspect(
    browser::Browser& browser, const base::Logger& log, db::DB* dbi,
    const std::function<base::Result<base::History>(browser::Page&)>& scrape) {
  return WithMobilePage(browser, log, [&](browser::Page& page) {
    base::Result<base::History> r = scrape(page);
    if (!r.ok()) return r.status;
    DoneWithPage(browser, page);
    return db::Inspect(dbi, r.value);
  });
}

base::Status OpenOrLog(browser::Page& page, const std::string& url, double timeout_ms,
                       const base::Logger& log) {
  base::Status st = page.Goto(url, timeout_ms);
  if (!st.ok()) log.Error("could not get info", {{"error", st}});
  return st;
}

base::History Record(std::string name, std::string parser, std::string_view compra,
                     std::string_view venta, FirstConverted first) {
  base::History inst;
  inst.Name = std::move(name);
  inst.Parser = std::move(parser);
  inst.Parsed = base::Time::Now();
  if (first == FirstConverted::kSell) {
    inst.Venta = Normalize(venta);
    inst.Compra = Normalize(compra);
  } else {
    inst.Compra = Normalize(compra);
    inst.Venta = Normalize(venta);
  }
  return inst;
}

}  // namespace helpers
