/*
 * Converts between a count of seconds and calendar fields, and between those and text. Building a
 * time goes from Civil through DaysFromCivil to seconds since year 1; printing goes back through
 * Local, which applies the zone offset before splitting days from the time of day. The formatters
 * all start from Local, so they show the wall clock of the time's own zone, while ParseTimestamp
 * checks form and ranges before it hands the fields to FromCivilUTC.
 */
#include "base/time.h"

#include <time.h>

#include <cstdio>

namespace base {
namespace {

// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToInternal = 62135596800LL;
constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. The adjustment makes the
  // division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. 9 February gives (153 * 11 + 2) / 5 + 9 - 1 = 345.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. 2024-02-09 gives 5 * 146097 + 8745
  // - 719468 = 19762.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years: day 19762 gives back 2024-02-09.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out of the count first, so that dividing by 365 does not run into the next
  // year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// Rounds down where plain division rounds toward zero: -1 second falls on day -1, not day 0, which
// keeps times before 1970 on the right date.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table.
int DaysInMonth(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Fraction digits with trailing zeros dropped, "" for a whole second.
std::string Fraction(int32_t nanos) {
  // Without this return a whole second would be trimmed to a bare point.
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09d", nanos);
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

}  // namespace

Time Time::FromUnix(int64_t unix_seconds, int32_t nanos) {
  Time t;
  t.seconds_ = unix_seconds + kUnixToInternal;
  t.nanos_ = nanos;
  return t;
}

Time Time::Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

// The offset in force at this moment, daylight saving included, is fixed into the result and does
// not follow later zone changes.
Time Time::NowLocal() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm lt;
  localtime_r(&ts.tv_sec, &lt);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec))
      .In(static_cast<int32_t>(lt.tm_gmtoff), lt.tm_zone ? lt.tm_zone : "");
}

// The fields are not range-checked here; ParseTimestamp does that before it calls.
Time Time::FromCivilUTC(const Civil& c) {
  const int64_t days = DaysFromCivil(c.year, c.month, c.day);
  return FromUnix(days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 +
                      c.second,
                  c.nanos);
}

int64_t Time::UnixSeconds() const { return seconds_ - kUnixToInternal; }

Time Time::UTC() const { return In(0, "UTC"); }

// Changes how the time reads, not the moment itself, so the result compares equal to the original.
Time Time::In(int32_t offset_seconds, std::string zone_name) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  t.zone_ = std::move(zone_name);
  return t;
}

Time Time::Truncated() const {
  Time t = *this;
  t.nanos_ = 0;
  return t;
}

Civil Time::Local() const {
  // One second before 1970 at offset 0 is -1: day -1 with 86399 seconds left, read as 23:59:59.
  const int64_t local = UnixSeconds() + offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t rem = local - days * kSecondsPerDay;
  Civil c;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nanos_;
  return c;
}

Result<std::string> FormatRFC3339(const Time& t) {
  const Civil c = t.Local();
  // The year tested is the local one, so the offset can carry a time across either limit.
  if (c.year < 0 || c.year > 9999) {
    return Status::Error("Time.MarshalJSON: year outside of range [0,9999]");
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d",
                static_cast<int>(c.year), c.month, c.day, c.hour, c.minute,
                c.second);
  std::string out = buf + Fraction(c.nanos);
  const int32_t off = t.Offset();
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is written apart from the digits: -16200 seconds becomes -04:30.
    const int32_t a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+',
                  a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

std::string FormatTimestamp(const Time& t) {
  const Civil c = t.Local();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(c.year), c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

Result<Time> ParseTimestamp(std::string_view text) {
  auto fail = [&] {
    return Status::Error("parsing time \"" + std::string(text) +
                         "\": not in the form 2006-01-02 15:04:05");
  };
  // Positions of the separators in "2006-01-02 15:04:05".
  static const char kLayout[] = "dddd-dd-dd dd:dd:dd";
  // Comparing lengths first, 19 characters, keeps the index into kLayout within bounds below.
  if (text.size() != sizeof kLayout - 1) return fail();
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kLayout[i] == 'd' ? !digit : text[i] != kLayout[i]) return fail();
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  Civil c;
  c.year = num(0, 4);
  c.month = num(5, 2);
  c.day = num(8, 2);
  c.hour = num(11, 2);
  c.minute = num(14, 2);
  c.second = num(17, 2);
  // The month is tested before DaysInMonth uses it; the order of these conditions matters.
  if (c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > DaysInMonth(c.year, c.month) || c.hour > 23 || c.minute > 59 ||
      c.second > 59) {
    return fail();
  }
  return Time::FromCivilUTC(c);
}

std::string FormatPrinted(const Time& t) {
  const Civil c = t.Local();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(c.year), c.month, c.day, c.hour,
                c.minute, c.second);
  std::string out = buf + Fraction(c.nanos);
  const int32_t off = t.Offset();
  const int32_t a = off < 0 ? -off : off;
  // Unlike the RFC 3339 form, a zero offset is written out, as +0000.
  std::snprintf(buf, sizeof buf, " %c%02d%02d ", off < 0 ? '-' : '+', a / 3600,
                a / 60 % 60);
  out += buf;
  out += t.Zone();
  return out;
}

}  // namespace base
