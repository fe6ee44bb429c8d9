#include "apa/apa.h"

#include <string>

#include "base/env.h"
#include "base/json.h"
#include "db/db.h"
#include "helpers/page.h"

namespace apa {
namespace {

// The page's address, as APA gives it.
std::string uri() { return base::Env("APA"); }

// Limits Goto alone; the later waits on the button and the figures are given no limit here.
constexpr double tout = 120000;

}  // namespace

base::Result<base::History> Scrape(const base::Context& /*ctx*/, browser::Page& page,
                                   const base::Logger& log) {
  const base::Logger l = log.With({{"scrapper", "apap"}});

  if (base::Status st = helpers::OpenOrLog(page, uri(), tout, l); !st.ok()) return st;

  // The rates panel opens from this button; the figures are in the page
  // either way, so neither outcome matters.
  browser::Locator button = page.Locate("#exchangesRates");
  (void)button.WaitFor();
  (void)button.Click();

  browser::Locator compraLocator = page.Locate("#currency-buy-USD");
  browser::Locator ventaLocator = page.Locate("#currency-sell-USD");

  base::Result<std::string> compraSTR =
      helpers::ReadOrLog(compraLocator.TextContent(), "could not get compra str", l);
  if (!compraSTR.ok()) return compraSTR.status;
  base::Result<std::string> ventaSTR =
      helpers::ReadOrLog(ventaLocator.TextContent(), "could not get venta string", l);
  if (!ventaSTR.ok()) return ventaSTR.status;

  base::History inst = helpers::Record("asociacion popular de ahorros y prestamos", "apap",
                                       compraSTR.value, ventaSTR.value,
                                       helpers::FirstConverted::kSell);

  if (inst.Compra == 0 || inst.Venta == 0) {
    return base::Status::Error("apa: institution not parsed: " + base::PrintHistory(inst));
  }
  l.Info("parsed", {{"value", inst}});
  return inst;
}

base::Status ExecParser(const base::Context& ctx, db::DB* dbi, browser::Browser& browser,
                        const base::Logger& log) {
  // The lambda holds ctx and log by reference, so it may run only while this call lasts.
  return helpers::ReadAndInspect(browser, log, dbi, [&](browser::Page& page) {
    return Scrape(ctx, page, log);
  });
}

}  // namespace apa
