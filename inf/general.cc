// The general rate table: one row per institution, each with its dollar buy
// and sell figures.
#include "inf/general.h"

#include <string>

#include "base/env.h"
#include "db/inspect.h"
#include "helpers/page.h"
#include "helpers/text.h"

namespace inf {
namespace {

// The page's address, as GENERAL gives it.
std::string uri() { return base::Env("GENERAL"); }

constexpr double tout = 120000;

// The figure's text in a cell: the first inner text up to its first space,
// without its first "=".
std::string getValue(const browser::Locator& place) {
  auto texts = place.AllInnerTexts();  // a failed read lists nothing
  if (texts.value.empty()) return "";
  const std::string& first = texts.value.front();
  std::string piece = first.substr(0, first.find(' '));
  if (auto eq = piece.find('='); eq != std::string::npos) piece.erase(eq, 1);
  return piece;
}

}  // namespace

base::Result<std::vector<base::History>> Scrape(const base::Context&, browser::Page& page,
                                                const base::Logger& parent) {
  const base::Logger log = parent.With({{"scrapper", "general"}});

  if (base::Status err = page.Goto(uri(), tout); !err.ok()) {
    log.Error("could not get info", {{"error", err}});
    return err;
  }

  const browser::Locator entriesLocator = page.Locate("table#Dolar > tbody > tr");
  // Whatever the wait gives, the rows present now are read.
  (void)entriesLocator.WaitFor({.timeout_ms = tout, .state = "visible"});

  auto entries = entriesLocator.All();
  if (!entries.ok()) {
    log.Error("could not get info", {{"error", entries.status}});
    return entries.status;
  }

  std::vector<base::History> instList;
  bool scotia = false;
  for (const browser::Locator& entry : entries.value) {
    base::History inst;
    inst.Parser = "inf";

    // The name's text content, read without waiting: the rows are on the
    // page by now, so a row without a name element is nameless at once
    // instead of after the platform's wait for it (60 such rows would wait
    // half an hour). One read gives the texts of all matches; only a single
    // match has a text content, as a strict read would find. A failed read
    // leaves the name empty, but a page or driver connection lost mid-table
    // fails the attempt rather than dropping the remaining rows unseen.
    const base::Result<std::vector<std::string>> names =
        entry.Locate("span.nombre").AllTextContents();
    if (names.status.Is(base::Status::Kind::kClosed)) return names.status;
    std::string title = names.value.size() == 1 ? names.value.front() : "";
    // The table lists Scotiabank twice; the first row is its online rate.
    if (helpers::ToLower(title) == "scotiabank") {
      if (!scotia) title = "scotiabank cambio online";
      scotia = true;
    }
    if (title.empty()) continue;
    inst.Name = helpers::RemoveAccent(helpers::ToLower(title));

    const browser::Locator compraLocator = entry.Locate("td:nth-child(2)");
    const browser::Locator ventaLocator = entry.Locate("td:nth-child(3)");
    const std::string compra = getValue(compraLocator);
    const std::string venta = getValue(ventaLocator);
    inst.Compra = helpers::Normalize(compra);
    inst.Venta = helpers::Normalize(venta);
    inst.Parsed = base::Time::Now();

    if (inst.Compra != 0 && inst.Venta != 0) {
      instList.push_back(std::move(inst));
    } else {
      log.Warn("skipping", {{"nombre", inst.Name}, {"compra", inst.Compra}, {"venta", inst.Venta}});
    }
  }
  return instList;
}

base::Status ExecParser(const base::Context& ctx, db::DB* dbi, browser::Browser& browser,
                        const base::Logger& log) {
  return helpers::WithMobilePage(browser, log, [&](browser::Page& page) {
    auto r = Scrape(ctx, page, log);
    if (!r.ok()) return r.status;
    helpers::DoneWithPage(browser, page);
    // A failed record is logged and the rest still go in. The result is the
    // last failure, so that a run that could not store some records does
    // not report success; the retry then finds the stored ones unchanged.
    base::Status failed;
    for (const base::History& inst : r.value) {
      log.Info("processing", {{"name", inst.Name}});
      base::Status st = db::Inspect(dbi, inst);
      // No further record, line or retry after an abort.
      if (st.Is(base::Status::Kind::kAbort)) return st;
      if (!st.ok()) {
        log.Error("inspecting " + inst.Name, {{"error", st}});
        failed = st;
      }
    }
    return failed;
  });
}

}  // namespace inf
