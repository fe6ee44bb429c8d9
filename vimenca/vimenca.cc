#include "vimenca/vimenca.h"

#include <string>

#include "base/env.h"
#include "db/db.h"
#include "helpers/page.h"

namespace vimenca {
namespace {

// The page's address, as VIMENCA gives it.
std::string uri() { return base::Env("VIMENCA"); }

// Limits the navigation only; the waits and text reads in Scrape pass no limit of their own.
constexpr double tout = 120000;

}  // namespace

base::Result<base::History> Scrape(const base::Context& /*ctx*/, browser::Page& page,
                                   const base::Logger& log) {
  const base::Logger l = log.With({{"scrapper", "vimenca"}});

  if (base::Status st = helpers::OpenOrLog(page, uri(), tout, l); !st.ok()) return st;

  browser::Locator currencyTable = page.Locate(".bns--table");
  (void)currencyTable.WaitFor();

  browser::Locator infoContainer = page.Locate(".layout-uikit > div:nth-child(1)");
  browser::Locator buyInfo = infoContainer.Locate(".purchaseValue");
  browser::Locator sellInfo = infoContainer.Locate(".saleValue");

  base::Result<std::string> compraSTR =
      helpers::ReadOrLog(buyInfo.InnerText(), "could not get compra str", l);
  if (!compraSTR.ok()) return compraSTR.status;
  base::Result<std::string> ventaSTR =
      helpers::ReadOrLog(sellInfo.InnerText(), "could not get venta string", l);
  if (!ventaSTR.ok()) return ventaSTR.status;

  base::History inst = helpers::Record("banco vimenca", "vimenca", compraSTR.value,
                                       ventaSTR.value, helpers::FirstConverted::kSell);

  // This page's figures are taken as they come, zeros included.
  l.Info("institution", {{"value", inst}});
  return inst;
}

base::Status ExecParser(const base::Context& ctx, db::DB* dbi, browser::Browser& browser,
                        const base::Logger& log) {
  return helpers::ReadAndInspect(browser, log, dbi, [&](browser::Page& page) {
    return Scrape(ctx, page, log);
  });
}

}  // namespace vimenca
