// Reader of Banco Popular's page (BPD).
#ifndef BPD_BPD_H_
#define BPD_BPD_H_

#include <string_view>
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

// The whole of `text` as one number, nearest double (ties to even): an
// optional sign and a decimal number (at most one point, at least one digit,
// optional e exponent), a hexadecimal one ("0x", at most one point, a
// mandatory p exponent) or inf/infinity in any case; or nan in any case with
// no sign. Single underscores may stand between digits, or between "0x" and
// a digit. Fails with `parsing "<text>": invalid syntax` for anything else
// (blanks, commas, currency signs included) and `... value out of range`
// when the number is too large for a double; too small a number gives 0.
base::Result<double> ParseNumber(std::string_view text);

}  // namespace bpd

#endif  // BPD_BPD_H_
