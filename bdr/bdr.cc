/*
 * Reads Banreservas' buy and sell figures from its rendered page into one history record.
 * ExecParser hands Scrape as a callback to helpers::ReadAndInspect, along with the browser, logger
 * and database. A failed navigation or read, or a zero figure, ends Scrape with an error status,
 * so a half-filled record is never returned.
 */
#include "bdr/bdr.h"

#include <string>

#include "base/env.h"
#include "base/time.h"
#include "db/db.h"
#include "helpers/page.h"
#include "helpers/text.h"

namespace bdr {
namespace {

// The page's address, as BDR gives it.
std::string uri() { return base::Env("BDR"); }

constexpr double tout = 120000;

}  // namespace

base::Result<base::History> Scrape(const base::Context& /*ctx*/, browser::Page& page,
                                   const base::Logger& log) {
  const base::Logger l = log.With({{"scrapper", "bdr"}});

  if (base::Status st = page.Goto(uri(), tout); !st.ok()) {
    l.Error("could not get info", {{"error", st}});
    return st;
  }
  if (base::Status st = page.WaitForLoadState(); !st.ok()) {
    l.Error("waiting for page state", {{"err", st}});
    return st;
  }

  // Waits only give the currency section time to render; the spans are
  // read whether or not they showed up.
  (void)page.Locate("section#divisas").WaitFor();
  browser::Locator compraLocator = page.Locate("span#compraUS");
  (void)compraLocator.WaitFor();
  browser::Locator ventaLocator = page.Locate("span#ventaUS");

  // Buy is read first: when it fails, the sell span is not tried and only the buy error is logged.
  base::Result<std::string> compraSTR = compraLocator.TextContent();
  if (!compraSTR.ok()) {
    l.Error("parsing compra", {{"err", compraSTR.status}});
    return compraSTR.status;
  }
  base::Result<std::string> ventaSTR = ventaLocator.TextContent();
  if (!ventaSTR.ok()) {
    l.Error("parsing venta", {{"err", ventaSTR.status}});
    return ventaSTR.status;
  }

  base::History inst;
  inst.Name = "banreservas";
  // The record and the error text below use "brd", the task's name, while the log field says
  // "bdr"; the tests expect both spellings.
  inst.Parser = "brd";
  inst.Parsed = base::Time::Now();
  const double compra = helpers::Normalize(compraSTR.value);
  const double venta = helpers::Normalize(ventaSTR.value);
  inst.Compra = compra;
  inst.Venta = venta;

  // Text without digits also normalizes to zero, so 58.45 with "N/D" fails just as 58.45 with 0.00
  // does.
  if (compra == 0 || venta == 0) {
    return base::Status::Error("brd: institution not parsed");
  }
  return inst;
}

base::Status ExecParser(const base::Context& ctx, db::DB* dbi, browser::Browser& browser,
                        const base::Logger& log) {
  return helpers::ReadAndInspect(browser, log, dbi, [&](browser::Page& page) {
    return Scrape(ctx, page, log);
  });
}

}  // namespace bdr
