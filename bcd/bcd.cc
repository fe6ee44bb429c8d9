#include "bcd/bcd.h"

#include <string>

#include "base/env.h"
#include "db/db.h"
#include "helpers/page.h"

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

  if (base::Status st = helpers::OpenOrLog(page, uri(), tout, l); !st.ok()) return st;

  // The figures are filled in after load; a span still hidden when the
  // wait gives up is read all the same.
  browser::Locator compraLocator = page.Locate("span#actualPurchaseValue");
  (void)compraLocator.WaitFor({.timeout_ms = tout, .state = "visible"});
  browser::Locator ventaLocator = page.Locate("span#actualSellingValue");

  base::Result<std::string> compra =
      helpers::ReadOrLog(compraLocator.TextContent(), "locating compra", l);
  if (!compra.ok()) return compra.status;
  base::Result<std::string> venta =
      helpers::ReadOrLog(ventaLocator.TextContent(), "locating venta", l);
  if (!venta.ok()) return venta.status;

  base::History inst =
      helpers::Record("banco central dominicano", "bcd", compra.value, venta.value,
                      helpers::FirstConverted::kBuy);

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
