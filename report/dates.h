// Dates and times in the process's local zone (TZ), as the report shows and
// reads them.
#ifndef REPORT_DATES_H_
#define REPORT_DATES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report {

// The start of the local day `date` ("YYYY-MM-DD", a real calendar day), or
// of the day after it when `day_after`; nothing for any other text.
std::optional<int64_t> LocalDayStart(std::string_view date, bool day_after = false);

// `t` (Unix seconds) in local time with strftime's `format`.
std::string FormatLocal(int64_t t, const char* format);

struct Tick {
  int64_t t;
  std::string label;
};

// At most `most` ticks inside [t0, t1] at a round local step (hours or
// days, starting at a local midnight), labelled with the local date, and the
// hour when the step is under a day.
std::vector<Tick> TimeTicks(int64_t t0, int64_t t1, int most);

// At most `most` round figures inside [lo, hi] (steps of 1, 2 or 5 times a
// power of ten), with as many decimals as the step needs.
std::vector<std::pair<double, std::string>> FigureTicks(double lo, double hi, int most);

}  // namespace report

#endif  // REPORT_DATES_H_
