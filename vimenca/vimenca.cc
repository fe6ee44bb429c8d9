/*
 * Reads a bank's purchase and sale figures from a web page and returns them as one history record.
 * ExecParser passes Scrape as a callback to the shared helper, which supplies the page. A failed
 * navigation or text read is logged and its status returned, so no partly filled record comes out.
 */
#include "vimenca/vimenca.h"

#include <string>

#include "base/env.h"
#include "base/time.h"
#include "db/db.h"
#include "helpers/page.h"
#include "helpers/text.h"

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

  if (base::Status st = page.Goto(uri(), tout); !st.ok()) {
    l.Error("could not get info", {{"error", st}});
    return st;
  }

  browser::Locator currencyTable = page.Locate(".bns--table");
  (void)currencyTable.WaitFor();

  // Both figures are looked up inside this block, so the same classes elsewhere on the page do not
  // match.
  browser::Locator infoContainer = page.Locate(".layout-uikit > div:nth-child(1)");
  browser::Locator buyInfo = infoContainer.Locate(".purchaseValue");
  browser::Locator sellInfo = infoContainer.Locate(".saleValue");

  base::Result<std::string> compraSTR = buyInfo.InnerText();
  if (!compraSTR.ok()) {
    l.Error("could not get compra str", {{"err", compraSTR.status}});
    return compraSTR.status;
  }
  base::Result<std::string> ventaSTR = sellInfo.InnerText();
  if (!ventaSTR.ok()) {
    l.Error("could not get venta string", {{"err", ventaSTR.status}});
    return ventaSTR.status;
  }

  base::History inst;
  inst.Name = "banco vimenca";
  inst.Parser = "vimenca";
  inst.Parsed = base::Time::Now();
  // "RD$ 58.25" becomes 58.25, while text without digits such as "RD$ --" becomes 0 and is no
  // error here.
  inst.Venta = helpers::Normalize(ventaSTR.value);
  inst.Compra = helpers::Normalize(compraSTR.value);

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
