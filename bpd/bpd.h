// Reader of Banco Popular's page (BPD).
#ifndef BPD_BPD_H_
#define BPD_BPD_H_

#include <vector>

#include "base/context.h"
#include "base/history.h"
#include "base/log.h"
#include "base/status.h"
#include "browser/browser.h"

namespace db {
class DB;
}

namespace bpd {

// Reads the page into records; leaves the page open.
base::Result<base::History> Scrape(const base::Context& ctx, browser::Page& page,
    const base::Logger& log);

// Opens a page on `browser`, reads it and hands the records to the store.
base::Status ExecParser(const base::Context& ctx, db::DB* dbi,
                        browser::Browser& browser, const base::Logger& log);

}  // namespace bpd

#endif  // BPD_BPD_H_
