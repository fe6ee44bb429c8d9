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

// A moment given on the command line: a local day as LocalDayStart reads
// it, or a local minute "YYYY-MM-DDTHH:MM" (a blank may stand for the T).
// `day_after` applies to a day only: a minute is that minute's start.
std::optional<int64_t> LocalMoment(std::string_view text, bool day_after);

// `t` (Unix seconds) in local time with strftime's `format`.
std::string FormatLocal(int64_t t, const char* format);

struct Tick {
  int64_t t;
  std::string label;    // the tick's own reading: "14:30", "Feb 9", "Mar", "2024"
  std::string context;  // what the label leaves out: the day, or the year; may be empty
};

// Ticks inside [t0, t1] at the smallest round local step that gives at
// most `most` of them: seconds, minutes or hours (multiples of the step
// from local midnight), days (counted from the first local midnight),
// months (the first of a month) or years. Any window, from a few seconds
// to centuries, gets at least two ticks when `most` ≥ 2, except that a
// window shorter than a second gets none.
std::vector<Tick> TimeTicks(int64_t t0, int64_t t1, int most);

// At most `most` round figures inside [lo, hi] (steps of 1, 2 or 5 times a
// power of ten), with as many decimals as the step needs.
std::vector<std::pair<double, std::string>> FigureTicks(double lo, double hi, int most);

}  // namespace report

#endif  // REPORT_DATES_H_
