// Scotiabank's rate table: the onsite dollar rate in its second row, the
// online rate in its third.
#include "scotia/scotia.h"

#include <string>

#include "base/env.h"
#include "base/json.h"
#include "db/inspect.h"
#include "helpers/page.h"
#include "helpers/text.h"

namespace scotia {
namespace {

// The page's address, as SCOTIA gives it.
std::string uri() { return base::Env("SCOTIA"); }

// Limits the navigation only; the cell reads below pass no limit.
constexpr double tout = 120000;

// Prints the whole record, so the message shows which record failed and which of its figures is 0.
base::Status notParsed(const base::History& inst) {
  return base::Status::Error("scotia: institution not parsed: " + base::PrintHistory(inst));
}

}  // namespace

// Yields both records or an error, not one record alone: the first cell that cannot be read or
// figure that is 0 ends it. Cell failures are logged here, zero figures are only returned.
base::Result<std::vector<base::History>> Scrape(const base::Context&, browser::Page& page,
                                                const base::Logger& parent) {
  const base::Logger log = parent.With({{"scrapper", "scotia"}});

  if (base::Status err = page.Goto(uri(), tout); !err.ok()) {
    log.Error("could not get info", {{"error", err}});
    return err;
  }

  const browser::Locator currencyTable = page.Locate(".bns--table");
  // A missing table shows up in the cell reads below.
  (void)currencyTable.WaitFor();

  // nth-child counts from 1, so the first row is passed over. The onsite figures start at cell 3
  // and the online ones at cell 2, so the two rows cannot share cell selectors.
  const browser::Locator firstRow = page.Locate(".bns--table > tbody:nth-child(1) > tr:nth-child(2)");
  const browser::Locator secondRow = page.Locate(".bns--table > tbody:nth-child(1) > tr:nth-child(3)");
  const browser::Locator buyOnsite = firstRow.Locate("td:nth-child(3)");
  const browser::Locator sellOnsite = firstRow.Locate("td:nth-child(4)");
  const browser::Locator buyOnline = secondRow.Locate("td:nth-child(2)");
  const browser::Locator sellOnline = secondRow.Locate("td:nth-child(3)");

  auto compraOnsiteSTR = buyOnsite.InnerText();
  if (!compraOnsiteSTR.ok()) {
    log.Error("could not get compra str", {{"err", compraOnsiteSTR.status}});
    return compraOnsiteSTR.status;
  }
  auto ventaOnsiteSTR = sellOnsite.InnerText();
  if (!ventaOnsiteSTR.ok()) {
    log.Error("could not get venta string", {{"err", ventaOnsiteSTR.status}});
    return ventaOnsiteSTR.status;
  }

  base::History instOnsite;
  instOnsite.Name = "scotiabank";
  instOnsite.Parser = "scotia";
  instOnsite.Parsed = base::Time::Now();
  instOnsite.Venta = helpers::Normalize(ventaOnsiteSTR.value);
  instOnsite.Compra = helpers::Normalize(compraOnsiteSTR.value);
  // An empty sell cell becomes 0, so a buy of 58.2 without a sell fails here, before the online
  // row is read.
  if (instOnsite.Compra == 0 || instOnsite.Venta == 0) return notParsed(instOnsite);

  auto compraOnlineSTR = buyOnline.InnerText();
  if (!compraOnlineSTR.ok()) {
    log.Error("could not get compra onlie str", {{"err", compraOnlineSTR.status}});
    return compraOnlineSTR.status;
  }
  auto ventaOnlineSTR = sellOnline.InnerText();
  if (!ventaOnlineSTR.ok()) {
    log.Error("could not get venta online string", {{"err", ventaOnlineSTR.status}});
    return ventaOnlineSTR.status;
  }

  base::History instOnline;
  instOnline.Name = "scotiabank cambio online";
  instOnline.Parser = "scotia";
  instOnline.Parsed = base::Time::Now();
  instOnline.Venta = helpers::Normalize(ventaOnlineSTR.value);
  instOnline.Compra = helpers::Normalize(compraOnlineSTR.value);
  // Drops the complete onsite record too, since nothing has been handed to the caller yet.
  if (instOnline.Compra == 0 || instOnline.Venta == 0) return notParsed(instOnline);

  // ExecParser stores in this order, so the online record goes first although it is read last.
  return std::vector<base::History>{instOnline, instOnsite};
}

base::Status ExecParser(const base::Context& ctx, db::DB* dbi, browser::Browser& browser,
                        const base::Logger& log) {
  return helpers::WithMobilePage(browser, log, [&](browser::Page& page) {
    auto r = Scrape(ctx, page, log);
    if (!r.ok()) return r.status;
    // From here on only the values in `r` are used, not the page.
    helpers::DoneWithPage(browser, page);
    // Both records are tried; the result is the last failure, unlogged.
    base::Status failed;
    for (const base::History& inst : r.value) {
      base::Status st = db::Inspect(dbi, inst);
      if (st.Is(base::Status::Kind::kAbort)) return st;  // nothing after an abort
      // A later success does not clear this: with online refused and onsite stored, the online
      // error is still returned.
      if (!st.ok()) failed = st;
    }
    return failed;
  });
}

}  // namespace scotia
