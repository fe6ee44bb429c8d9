// Reader of the general rate table (GENERAL).
#ifndef INF_INF_H_
#define INF_INF_H_

#include <vector>

#include "base/context.h"
#include "base/history.h"
#include "base/log.h"
#include "base/status.h"
#include "browser/browser.h"

namespace db {
class DB;
}

namespace inf {

// Reads the page into records; leaves the page open.
base::Result<std::vector<base::History>> Scrape(const base::Context& ctx, browser::Page& page,
    const base::Logger& log);

// Opens a page on `browser`, reads it and hands the records to the store.
base::Status ExecParser(const base::Context& ctx, db::DB* dbi,
                        browser::Browser& browser, const base::Logger& log);

}  // namespace inf

#endif  // INF_INF_H_
