// The window's history for spreadsheets and scripts: one row per stored
// change (time, institution, source, buy, sell), in the order of the
// history.
#ifndef REPORT_DATA_H_
#define REPORT_DATA_H_

#include <cstdint>
#include <string>

#include "report/output.h"
#include "report/store.h"

namespace report {

enum class DataFormat { kCsv, kJson };

// Writes the changes of the store `dburi` inside `window` to `sink`:
//
//   CSV (RFC 4180, CRLF line ends): the header line
//   "time,institution,source,buy,sell", then a line per change. A field
//   holding a comma, a quote or a line break is quoted; one that a
//   spreadsheet would take for a formula (starting with = + - @, a tab or
//   a carriage return) gets a leading apostrophe.
//
//   JSON: {"from": T, "until": T, "changes": [{"time": T, "institution":
//   ..., "source": ..., "buy": n, "sell": n}, ...]}, where "from" and
//   "until" are the window's bounds (null when open) and every T is UTC in
//   RFC 3339 ("2024-02-09T18:30:00Z").
//
// Figures are written in their shortest form that reads back as the
// stored double; texts with bytes that are not UTF-8 get U+FFFD for them.
// Gives the number of stored rows left out as unreadable, or why the store
// could not be read (nothing is written then).
base::Result<int64_t> WriteData(std::string_view dburi, const Window& window, DataFormat format,
                                Sink* sink);

}  // namespace report

#endif  // REPORT_DATA_H_
