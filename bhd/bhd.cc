// BHD's rate page: the figures sit in input boxes inside two labelled field
// groups, "CompramosUS$RD$" (buy) and "VendemosUS$RD$" (sell).
#include "bhd/bhd.h"

#include <string>

#include "base/env.h"
#include "base/json.h"
#include "db/db.h"
#include "helpers/page.h"
#include "helpers/text.h"

namespace bhd {
namespace {

// The page's address, as BHD gives it.
std::string uri() { return base::Env("BHD"); }

constexpr double tout = 120000;

std::string removeAll(std::string s, const std::string& what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) {
    s.erase(at, what.size());
  }
  return s;
}

}  // namespace

base::Result<base::History> Scrape(const base::Context&, browser::Page& page,
                                   const base::Logger& parent) {
  const base::Logger log = parent.With({{"scrapper", "bhd"}});

  if (base::Status err = page.Goto(uri(), tout); !err.ok()) {
    log.Error("could not get info", {{"error", err}});
    return err;
  }
  if (base::Status err = page.WaitForLoadState(); !err.ok()) {
    log.Error("waiting for page state", {{"err", err}});
    return err;
  }
  if (base::Status err = page.Locate("html body").WaitFor(); !err.ok()) {
    log.Error("waiting for locating body", {{"err", err}});
    return err;
  }

  const browser::Locator fieldGroupLocator = page.Locate("div.field_group");
  // Whatever the wait gives, the groups present now are walked.
  (void)fieldGroupLocator.WaitFor();
  auto fieldGroup = fieldGroupLocator.All();
  if (!fieldGroup.ok()) {
    log.Error("locating field group", {{"err", fieldGroup.status}});
    return fieldGroup.status;
  }

  base::History inst;
  inst.Name = "banco hipotecario dominicano";
  inst.Parser = "bhd";
  inst.Parsed = base::Time::Now();

  for (const browser::Locator& it : fieldGroup.value) {
    auto n = it.AllTextContents();
    // A group without text has no label, so it cannot carry a figure.
    if (n.value.empty()) continue;
    const std::string& label = n.value.front();
    if (label != "CompramosUS$RD$" && label != "VendemosUS$RD$") continue;

    const browser::Locator div = it.Locate("div");
    auto places = div.Locate("div").All();
    for (const browser::Locator& x : places.value) {
      const browser::Locator input = x.Locate("div input");
      if (input.Count().value <= 0) continue;
      const std::string val = input.InputValue().value;
      // The US$ box always reads 1; only the peso box carries the rate.
      if (val.empty() || val == "1") continue;
      const std::string place = helpers::ToLower(removeAll(label, "US$RD$"));
      const double price = helpers::Normalize(val);
      if (place == "vendemos") inst.Venta = price;
      if (place == "compramos") inst.Compra = price;
    }
  }

  if (inst.Compra != 0 && inst.Venta != 0) return inst;
  return base::Status::Error("bhd: institution not parsed: " + base::PrintHistory(inst));
}

base::Status ExecParser(const base::Context& ctx, db::DB* dbi, browser::Browser& browser,
                        const base::Logger& log) {
  return helpers::ReadAndInspect(browser, log, dbi, [&](browser::Page& page) {
    return Scrape(ctx, page, log);
  });
}

}  // namespace bhd
