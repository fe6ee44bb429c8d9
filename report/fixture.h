// Stores for the report's tests and benchmark, written with the crawler's
// schema (made by the store's own code) and filled in one transaction.
#ifndef REPORT_FIXTURE_H_
#define REPORT_FIXTURE_H_

#include <cstdint>
#include <string>

#include "base/status.h"

namespace report::fixture {

// A deployment a month in: every task's first crawl of its sample page at
// `start` (the general table's 56 usable rows and two more it listed
// later; the eight other readers' nine institutions), then `days` days of
// changes, about one per institution and day, at crawl times (every five
// minutes). With the defaults: 61 institutions, 67 series (name and
// reader), 1,848 rows. The same store for the same arguments.
struct MarketOptions {
  int64_t start = 1706788800;  // 2024-02-01 12:00:00Z
  int days = 30;
  int64_t rows = 1848;  // including the first crawls; at least 67
  // Errors as pages give them, on top: four institutions that stop
  // changing after the third day (gamelin, caribe express, banco cofaci,
  // banco ademi); at the last day three latest figures that cannot be right
  // (sct agente de cambio: a buy of 0; mil cambio: a sell below its buy;
  // capla: a buy without its decimal point, 5845), the highest buy of all
  // for bhd's own reader, whose task tests make fail, and the lowest sell
  // for gamelin before it stops; and two
  // passing errors (banco caribe: a buy of 0 on the tenth day; banreservas
  // by brd: a sell of 5935 on the twelfth), each followed by sane figures.
  bool planted = false;
};
base::Status WriteMarket(const std::string& path, const MarketOptions& options = {});

// One source: "banco popular" read by "bpd", a change at every crawl
// (every `step` seconds) from `start` for `span` seconds.
base::Status WriteOneSource(const std::string& path, int64_t start, int64_t span, int64_t step);

// `institutions` institutions of the general table, one change each,
// spread over `span` seconds from `start`: what a broken or hostile page
// that invents a name per row and run leaves behind.
base::Status WriteMany(const std::string& path, int64_t institutions, int64_t start,
                       int64_t span);

// The crawler's metrics file of task `task` in `dir` as a run of it that
// ended at `end` (Unix seconds) with `status` leaves it, over what the file
// held.
base::Status WriteMetricsRun(const std::string& dir, const std::string& task, double end,
                             int status);

}  // namespace report::fixture

#endif  // REPORT_FIXTURE_H_
