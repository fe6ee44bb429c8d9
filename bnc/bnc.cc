#include "bnc/bnc.h"

#include <string>

#include "base/env.h"
#include "base/json.h"
#include "db/db.h"
#include "helpers/page.h"

namespace bnc {
namespace {

// The page's address, as BNC gives it.
std::string uri() { return base::Env("BNC"); }

constexpr double tout = 120000;

}  // namespace

base::Result<base::History> Scrape(const base::Context& /*ctx*/, browser::Page& page,
                                   const base::Logger& log) {
  const base::Logger l = log.With({{"scrapper", "bnc"}});

  if (base::Status st = helpers::OpenOrLog(page, uri(), tout, l); !st.ok()) return st;

  // Only a chance for the calculator to render: the reads below fail on
  // their own when it never comes.
  browser::Locator currencyDiv = page.Locate(".calculator__content");
  (void)currencyDiv.WaitFor();

  browser::Locator buyInput =
      page.Locate("div.calculator__buy-input:nth-child(2) > input:nth-child(2)");
  browser::Locator sellInput =
      page.Locate("div.calculator__sell-input:nth-child(2) > input:nth-child(2)");

  base::Result<std::string> compraSTR =
      helpers::ReadOrLog(buyInput.InputValue(), "could not get compra str", l);
  if (!compraSTR.ok()) return compraSTR.status;
  base::Result<std::string> ventaSTR =
      helpers::ReadOrLog(sellInput.InputValue(), "could not get venta string", l);
  if (!ventaSTR.ok()) return ventaSTR.status;

  base::History inst = helpers::Record("banesco", "bnc", compraSTR.value, ventaSTR.value,
                                       helpers::FirstConverted::kSell);

  if (inst.Compra == 0 || inst.Venta == 0) {
    return base::Status::Error("bnc: institution not parsed: " + base::PrintHistory(inst));
  }
  return inst;
}

base::Status ExecParser(const base::Context& ctx, db::DB* dbi, browser::Browser& browser,
                        const base::Logger& log) {
  return helpers::ReadAndInspect(browser, log, dbi, [&](browser::Page& page) {
    return Scrape(ctx, page, log);
  });
}

}  // namespace bnc
