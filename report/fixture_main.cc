// report_fixture: writes one of the report's test stores (report/fixture.h),
// for bench/report_bench.
//
//   report_fixture market PATH [DAYS]    61 institutions, 30 days, 1,848 rows (or DAYS
//                                        days at the same pace)
//   report_fixture planted PATH [DAYS]   the same with planted errors and stale ones
//   report_fixture one PATH DAYS STEP    one source, a change every STEP seconds
//   report_fixture many PATH N           N institutions, one change each
#include <cstdio>
#include <cstdlib>
#include <string>

#include "report/fixture.h"

int main(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[1] : "";
  const std::string path = argc > 2 ? argv[2] : "";
  constexpr int64_t kStart = 1704067200;  // 2024-01-01 00:00:00Z
  base::Status s = base::Status::Error("usage: report_fixture market|planted|one|many PATH [...]");
  if ((what == "market" || what == "planted") && (argc == 3 || argc == 4)) {
    report::fixture::MarketOptions o;
    o.planted = what == "planted";
    if (argc == 4) {
      o.days = std::atoi(argv[3]);
      o.rows = 67 + (o.rows - 67) * o.days / 30;
    }
    s = report::fixture::WriteMarket(path, o);
  } else if (what == "one" && argc == 5) {
    s = report::fixture::WriteOneSource(path, kStart, std::atoll(argv[3]) * 86400,
                                        std::atoll(argv[4]));
  } else if (what == "many" && argc == 4) {
    s = report::fixture::WriteMany(path, std::atoll(argv[3]), kStart, 30 * 86400);
  }
  if (!s.ok()) {
    std::fprintf(stderr, "report_fixture: %s\n", s.message().c_str());
    return 2;
  }
  return 0;
}
