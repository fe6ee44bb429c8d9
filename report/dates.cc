#include "report/dates.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdio>

namespace report {
namespace {

constexpr int64_t kDay = 86400;

// An empty view passes, so callers check the length first.
bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects text that Digits has accepted; the callers pass at most four characters, so the int
// cannot overflow.
int Number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Local wall-clock fields normalised by mktime: overflowing seconds, days or
// months roll over, and a time of day is read in whatever offset is in
// force on that day.
int64_t FromFields(int year, int month, int day, int64_t seconds_of_day) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  // Fields in range, so a wall-clock reading stays one across a change of
  // offset (mktime would add an overflow as elapsed seconds).
  t.tm_mday = day + static_cast<int>(seconds_of_day / kDay);
  // Whole days have gone into tm_mday, so 90000 seconds on day 1 become 01:00 on day 2.
  const int64_t s = seconds_of_day % kDay;
  t.tm_hour = static_cast<int>(s / 3600);
  t.tm_min = static_cast<int>(s % 3600 / 60);
  t.tm_sec = static_cast<int>(s % 60);
  // A negative value lets mktime decide whether summer time is in force; 0 would read summer dates
  // an hour off.
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

tm Local(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  tm out{};
  localtime_r(&tt, &out);
  return out;
}

}  // namespace

std::optional<int64_t> LocalDayStart(std::string_view date, bool day_after) {
  // The length test must come first: the indexing and substr calls after it rely on ten
  // characters.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !Digits(date.substr(0, 4)) ||
      !Digits(date.substr(5, 2)) || !Digits(date.substr(8, 2))) {
    return std::nullopt;
  }
  const int y = Number(date.substr(0, 4)), m = Number(date.substr(5, 2)),
            d = Number(date.substr(8, 2));
  if (m < 1 || m > 12 || d < 1 || y < 1900) return std::nullopt;
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  t.tm_isdst = -1;
  // mktime rewrites `t` in place, so a day the month lacks shows up as changed fields: 2024-02-30
  // comes back as March 1. This is the upper check on the day.
  if (mktime(&t) == -1 || t.tm_mday != d || t.tm_mon != m - 1) return std::nullopt;  // 02-30
  // The next day is reached by calendar, not by adding 86400 seconds, so a 23-hour day still ends
  // at midnight. December 32 rolls over to January 1.
  return FromFields(y, m, d + (day_after ? 1 : 0), 0);
}

std::optional<int64_t> LocalMoment(std::string_view text, bool day_after) {
  if (text.size() == 10) return LocalDayStart(text, day_after);
  if (text.size() != 16 || (text[10] != 'T' && text[10] != ' ') || text[13] != ':' ||
      !Digits(text.substr(11, 2)) || !Digits(text.substr(14, 2))) {
    return std::nullopt;
  }
  // `day_after` is not passed on, so it has no effect on a minute.
  const std::optional<int64_t> day = LocalDayStart(text.substr(0, 10));
  if (!day) return std::nullopt;
  const int h = Number(text.substr(11, 2)), min = Number(text.substr(14, 2));
  if (h > 23 || min > 59) return std::nullopt;
  // The time is set as wall-clock fields rather than added to midnight. In Madrid on 2024-03-31,
  // 14:30 is only 13.5 hours after midnight, and adding 14.5 would give 15:30.
  const tm d = Local(*day);
  return FromFields(d.tm_year + 1900, d.tm_mon + 1, d.tm_mday, h * 3600 + min * 60);
}

std::string FormatLocal(int64_t t, const char* format) {
  const tm lt = Local(t);
  char buf[128];
  // strftime returns 0 when the text does not fit, leaving the buffer undefined; using the count
  // then gives an empty string.
  const size_t n = strftime(buf, sizeof buf, format, &lt);
  return std::string(buf, n);
}

namespace {

std::string DayLabel(int64_t t) {
  const tm lt = Local(t);
  // The day comes from the field because %d would pad it: "Feb 09" instead of "Feb 9".
  return FormatLocal(t, "%b ") + std::to_string(lt.tm_mday);
}

enum class Unit { kSecond, kDay, kMonth, kYear };

struct Step {
  Unit unit;
  int64_t n;       // seconds, days, months or years
  int64_t approx;  // its length in seconds, for counting ticks ahead
};

// Must stay in ascending order, since TimeTicks takes the first step that fits. The second steps
// all divide a day and the month steps all divide a year, so ticks fall on the same clock times
// each day and the same months each year.
constexpr Step kSteps[] = {
    {Unit::kSecond, 1, 1},           {Unit::kSecond, 2, 2},
    {Unit::kSecond, 5, 5},           {Unit::kSecond, 10, 10},
    {Unit::kSecond, 15, 15},         {Unit::kSecond, 30, 30},
    {Unit::kSecond, 60, 60},         {Unit::kSecond, 120, 120},
    {Unit::kSecond, 300, 300},       {Unit::kSecond, 600, 600},
    {Unit::kSecond, 900, 900},       {Unit::kSecond, 1800, 1800},
    {Unit::kSecond, 3600, 3600},     {Unit::kSecond, 7200, 7200},
    {Unit::kSecond, 10800, 10800},   {Unit::kSecond, 21600, 21600},
    {Unit::kSecond, 43200, 43200},   {Unit::kDay, 1, kDay},
    {Unit::kDay, 2, 2 * kDay},       {Unit::kDay, 3, 3 * kDay},
    {Unit::kDay, 7, 7 * kDay},       {Unit::kDay, 14, 14 * kDay},
    {Unit::kMonth, 1, 30 * kDay},    {Unit::kMonth, 2, 61 * kDay},
    {Unit::kMonth, 3, 91 * kDay},    {Unit::kMonth, 6, 182 * kDay},
    {Unit::kYear, 1, 365 * kDay},    {Unit::kYear, 2, 730 * kDay},
    {Unit::kYear, 5, 1826 * kDay},   {Unit::kYear, 10, 3652 * kDay},
    {Unit::kYear, 20, 7305 * kDay},  {Unit::kYear, 50, 18262 * kDay},
    {Unit::kYear, 100, 36524 * kDay}, {Unit::kYear, 1000, 365242 * kDay},
};

// Every tick of `step` inside [t0, t1], in order; stops past `limit` ticks.
std::vector<Tick> Ticks(const Step& step, int64_t t0, int64_t t1, size_t limit) {
  std::vector<Tick> out;
  const tm first = Local(t0);
  const int y = first.tm_year + 1900, m = first.tm_mon + 1;
  auto take = [&](int64_t t) {
    // mktime may give one moment twice (a repeated hour): keep the order.
    if (t < t0 || t > t1 || (!out.empty() && t <= out.back().t)) return;
    Tick k{t, "", ""};
    switch (step.unit) {
      case Unit::kSecond:
        k.label = FormatLocal(t, step.n < 60 ? "%H:%M:%S" : "%H:%M");
        k.context = DayLabel(t);
        break;
      case Unit::kDay:
        k.label = DayLabel(t);
        k.context = FormatLocal(t, "%Y");
        break;
      case Unit::kMonth:
        k.label = FormatLocal(t, "%b");
        k.context = FormatLocal(t, "%Y");
        break;
      case Unit::kYear:
        k.label = FormatLocal(t, "%Y");
        break;
    }
    out.push_back(std::move(k));
  };
  switch (step.unit) {
    case Unit::kSecond: {
      // Multiples of the step from the local midnight of t0's day.
      const int64_t since_midnight =
          first.tm_hour * 3600 + first.tm_min * 60 + first.tm_sec;
      // Starts at or before t0 and lets `take` drop what is too early. From 05:02:30 with a
      // 60-second step, s starts at 18120 (05:02:00, dropped) and the first tick is 05:03. Past
      // midnight s keeps growing and FromFields carries it into later days.
      for (int64_t s = since_midnight - since_midnight % step.n;; s += step.n) {
        const int64_t t = FromFields(y, m, first.tm_mday, s);
        // Stopping at limit + 1 ticks is enough to tell the caller that the step is too fine.
        if (t > t1 || out.size() > limit) break;
        take(t);
      }
      break;
    }
    case Unit::kDay:
      // Calendar days keep the ticks on midnights across a change of offset.
      for (int64_t k = 0;; k += step.n) {
        const int64_t t = FromFields(y, m, first.tm_mday + static_cast<int>(k), 0);
        if (t > t1 || out.size() > limit) break;
        take(t);
      }
      break;
    case Unit::kMonth:
      // k counts months from January of t0's year and may pass 11, which mktime carries into later
      // years. From February with a step of 6, k = 0 is dropped and July comes first.
      for (int64_t k = (m - 1) - (m - 1) % step.n;; k += step.n) {
        const int64_t t = FromFields(y, 1 + static_cast<int>(k), 1, 0);
        if (t > t1 || out.size() > limit) break;
        take(t);
      }
      break;
    case Unit::kYear:
      // Rounds down to a multiple of the step: 2024 with a step of 10 starts at 2020, so the first
      // tick kept is 2030.
      for (int64_t k = y - y % step.n;; k += step.n) {
        const int64_t t = FromFields(static_cast<int>(k), 1, 1, 0);
        if (t > t1 || out.size() > limit) break;
        take(t);
      }
      break;
  }
  return out;
}

}  // namespace

std::vector<Tick> TimeTicks(int64_t t0, int64_t t1, int most) {
  if (t1 <= t0 || most < 1) return {};
  const int64_t span = t1 - t0;
  for (const Step& step : kSteps) {
    // Counted ahead, so a small step over a long window costs nothing.
    if (span / step.approx > most + 1) continue;
    std::vector<Tick> ticks = Ticks(step, t0, t1, static_cast<size_t>(most));
    // The estimate above is loose by one, so the real count decides. Ten days from 05:00 with
    // `most` 10 skip the 12-hour step (20 > 11) and keep the daily one, with exactly ten
    // midnights.
    if (static_cast<int>(ticks.size()) <= most) return ticks;
  }
  return {};
}

std::vector<std::pair<double, std::string>> FigureTicks(double lo, double hi, int most) {
  std::vector<std::pair<double, std::string>> out;
  if (!(hi > lo) || most < 1 || !std::isfinite(lo) || !std::isfinite(hi)) return out;
  const double raw = (hi - lo) / most;
  double step = std::pow(10.0, std::floor(std::log10(raw)));
  for (double f : {1.0, 2.0, 5.0, 10.0}) {
    if (step * f >= raw * (1 - 1e-9)) {
      step *= f;
      break;
    }
  }
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  for (double k = std::ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; k += 1) {
    const double v = k * step + 0.0;  // never a negative zero, which reads "-0"
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    out.emplace_back(v, buf);
  }
  return out;
}

}  // namespace report
