// Scotiabank's rate table: the onsite dollar rate in its second row, the
// online rate in its third.
#include "scotia/scotia.h"

#include <string>

#include "base/env.h"
#include "base/json.h"
#include "db/inspect.h"
#include "helpers/page.h"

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

base::Result<std::vector<base::History>> Scrape(const base::Context&, browser::Page& page,
                                                const base::Logger& parent) {
  const base::Logger log = parent.With({{"scrapper", "scotia"}});

  if (base::Status err = helpers::OpenOrLog(page, uri(), tout, log); !err.ok()) return err;

  const browser::Locator currencyTable = page.Locate(".bns--table");
  // A missing table shows up in the cell reads below.
  (void)currencyTable.WaitFor();

  const browser::Locator firstRow = page.Locate(".bns--table > tbody:nth-child(1) > tr:nth-child(2)");
  const browser::Locator secondRow = page.Locate(".bns--table > tbody:nth-child(1) > tr:nth-child(3)");
  const browser::Locator buyOnsite = firstRow.Locate("td:nth-child(3)");
  const browser::Locator sellOnsite = firstRow.Locate("td:nth-child(4)");
  const browser::Locator buyOnline = secondRow.Locate("td:nth-child(2)");
  const browser::Locator sellOnline = secondRow.Locate("td:nth-child(3)");

  auto compraOnsiteSTR = helpers::ReadOrLog(buyOnsite.InnerText(), "could not get compra str", log);
  if (!compraOnsiteSTR.ok()) return compraOnsiteSTR.status;
  auto ventaOnsiteSTR =
      helpers::ReadOrLog(sellOnsite.InnerText(), "could not get venta string", log);
  if (!ventaOnsiteSTR.ok()) return ventaOnsiteSTR.status;

  base::History instOnsite =
      helpers::Record("scotiabank", "scotia", compraOnsiteSTR.value,
                      ventaOnsiteSTR.value, helpers::FirstConverted::kSell);
  if (instOnsite.Compra == 0 || instOnsite.Venta == 0) return notParsed(instOnsite);

  auto compraOnlineSTR =
      helpers::ReadOrLog(buyOnline.InnerText(), "could not get compra onlie str", log);
  if (!compraOnlineSTR.ok()) return compraOnlineSTR.status;
  auto ventaOnlineSTR =
      helpers::ReadOrLog(sellOnline.InnerText(), "could not get venta online string", log);
  if (!ventaOnlineSTR.ok()) return ventaOnlineSTR.status;

  base::History instOnline = helpers::Record("scotiabank cambio online", "scotia",
                                             compraOnlineSTR.value, ventaOnlineSTR.value,
                                             helpers::FirstConverted::kSell);
  if (instOnline.Compra == 0 || instOnline.Venta == 0) return notParsed(instOnline);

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
