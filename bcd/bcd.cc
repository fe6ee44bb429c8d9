#include "bcd/bcd.h"

#include <string>

#include "base/env.h"
#include "base/time.h"
#include "db/db.h"
#include "helpers/page.h"
#include "helpers/text.h"

namespace bcd {
namespace {

// The page's address, as BCD gives it.
std::string uri() { return base::Env("BCD"); }

// Shorter than the other readers' budget; it also bounds the wait for the
// buy figure.
constexpr double tout = 90000;

}  // namespace

base::Result<base::History> Scrape(const base::Context& /*ctx*/, browser::Page& page,
                                   const base::Logger& log) {
  const base::Logger l = log.With({{"scrapper", "bcd"}});

  if (base::Status st = page.Goto(uri(), tout); !st.ok()) {
    l.Error("could not get info", {{"error", st}});
    return st;
  }

  // The figures are filled in after load; a span still hidden when the
  // wait gives up is read all the same.
  browser::Locator compraLocator = page.Locate("span#actualPurchaseValue");
  (void)compraLocator.WaitFor({.timeout_ms = tout, .state = "visible"});
  browser::Locator ventaLocator = page.Locate("span#actualSellingValue");

  base::Result<std::string> compra = compraLocator.TextContent();
  if (!compra.ok()) {
    l.Error("locating compra", {{"err", compra.status}});
    return compra.status;
  }
  base::Result<std::string> venta = ventaLocator.TextContent();
  if (!venta.ok()) {
    l.Error("locating venta", {{"err", venta.status}});
    return venta.status;
  }

  base::History inst;
  inst.Parser = "bcd";
  inst.Name = "banco central dominicano";
  inst.Parsed = base::Time::Now();
  inst.Compra = helpers::Normalize(compra.value);
  inst.Venta = helpers::Normalize(venta.value);

  if (inst.Compra == 0 || inst.Venta == 0) {
    return base::Status::Error("bcd: institution not parsed compra or venta cant be 0");
  }
  return inst;
}

base::Status ExecParser(const base::Context& ctx, db::DB* dbi, browser::Browser& browser,
                        const base::Logger& log) {
  return helpers::ReadAndInspect(browser, log, dbi, [&](browser::Page& page) {
    return Scrape(ctx, page, log);
  });
}

}  // namespace bcd
