#include "report/dates.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdio>

namespace report {
namespace {

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Local midnight of a day given by its fields (mktime normalises overflow,
// so day 32 is the first of the next month).
int64_t Midnight(int year, int month, int day) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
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
  if (mktime(&t) == -1 || t.tm_mday != d || t.tm_mon != m - 1) return std::nullopt;  // 02-30
  return Midnight(y, m, d + (day_after ? 1 : 0));
}

std::string FormatLocal(int64_t t, const char* format) {
  const tm lt = Local(t);
  char buf[128];
  const size_t n = strftime(buf, sizeof buf, format, &lt);
  return std::string(buf, n);
}

std::vector<Tick> TimeTicks(int64_t t0, int64_t t1, int most) {
  constexpr int64_t kHour = 3600;
  static const int64_t kHours[] = {1, 2, 3, 6, 12};
  static const int kDays[] = {1, 2, 7, 14, 30, 61, 91, 182, 365, 730, 1826, 3652};
  std::vector<Tick> out;
  if (t1 <= t0 || most < 1) return out;
  const int64_t span = t1 - t0;
  for (int64_t h : kHours) {
    if (span / (h * kHour) > most) continue;
    // Whole local hours that are multiples of h.
    tm start = Local(t0);
    start.tm_min = start.tm_sec = 0;
    start.tm_hour -= start.tm_hour % h;
    start.tm_isdst = -1;
    for (int64_t t = mktime(&start); t <= t1; t += h * kHour) {
      if (t >= t0) out.push_back({t, FormatLocal(t, "%m-%d %H:%M")});
    }
    return out;
  }
  for (int d : kDays) {
    if (span / (int64_t{d} * 24 * kHour) > most && d != kDays[std::size(kDays) - 1]) continue;
    const tm first = Local(t0);
    for (int k = 0;; ++k) {
      // Stepping by calendar days keeps ticks on midnights across DST.
      const int64_t t = Midnight(first.tm_year + 1900, first.tm_mon + 1, first.tm_mday + k * d);
      if (t > t1) break;
      if (t >= t0) out.push_back({t, FormatLocal(t, "%Y-%m-%d")});
    }
    return out;
  }
  return out;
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
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, k * step);
    out.emplace_back(k * step, buf);
  }
  return out;
}

}  // namespace report
