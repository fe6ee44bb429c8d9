// The window's history for spreadsheets and scripts: one row per stored
// change (time, institution, source, buy, sell), in the order of the
// history.
#ifndef REPORT_DATA_H_
#define REPORT_DATA_H_

#include <cstdint>
#include <string>

#include "report/freshness.h"
#include "report/output.h"
#include "report/store.h"

namespace report {

enum class DataFormat { kCsv, kJson };

// Writes the changes of the store `dburi` inside `window` to `sink`:
//
//   CSV (RFC 4180, CRLF line ends): the header line
//   "time,institution,source,buy,sell,suspect", then a line per change. A field
//   holding a comma, a quote or a line break is quoted; one that a
//   spreadsheet would take for a formula (starting with = + - @, a tab or
//   a carriage return) gets a leading apostrophe.
//
//   JSON: {"from": T, "until": T, "changes": [{"time": T, "institution":
//   ..., "source": ..., "buy": n, "sell": n, "suspect": ...}, ...]}, where "from" and
//   "until" are the window's bounds (null when open) and every T is UTC in
//   RFC 3339 ("2024-02-09T18:30:00Z").
//
// "suspect" is why the change is suspect (report/check.h: every change
// from the store's first is checked, in the order of the history), empty
// when it is not.
//
// Figures are written in their shortest form that reads back as the
// stored double; texts with bytes that are not UTF-8 get U+FFFD for them.
// Gives the number of stored rows left out as unreadable, or why the store
// could not be read (nothing is written then).
base::Result<int64_t> WriteData(std::string_view dburi, const Window& window, DataFormat format,
                                Sink* sink);

// The latest figures of every series of `h` (Load's), one row each, by
// name and reader:
//
//   CSV: "time,local_time,institution,source,buy,sell,spread,suspect,status"
//   JSON: {"from": T, "until": T, "latest": [{"time": T, "local_time": ...,
//   "institution": ..., "source": ..., "buy": n, "sell": n, "spread": n,
//   "suspect": ..., "status": ...}, ...]}
//
// "time" is UTC (RFC 3339), "local_time" the same moment in the local
// zone as "YYYY-MM-DD HH:MM:SS" (which spreadsheets read as a time);
// "suspect" says why the figures are suspect (empty when not); "status" is
// the source's last run as `freshness` says at `now` ("ok", "failing",
// "late" or "unknown", and "unknown" without it).
void WriteLatest(const History& h, const Window& window, DataFormat format,
                 const Freshness* freshness, int64_t now, Sink* sink);

}  // namespace report

#endif  // REPORT_DATA_H_
