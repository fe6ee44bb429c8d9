// A point in time with nanosecond resolution and a fixed zone offset.
//
// Seconds count from 0001-01-01T00:00:00 UTC, so the zero value is that
// moment (the "zero time" the JSON messages carry) and every year from 1 to
// far beyond 9999 fits.
#ifndef BASE_TIME_H_
#define BASE_TIME_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace base {

struct Civil {
  int64_t year = 1;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
};

class Time {
 public:
  Time() = default;  // 0001-01-01T00:00:00Z

  static Time Now();       // current time in UTC
  static Time NowLocal();  // current time in the process's local zone
  static Time FromUnix(int64_t unix_seconds, int32_t nanos);
  static Time FromCivilUTC(const Civil& c);

  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }
  int64_t UnixSeconds() const;
  int32_t Nanos() const { return nanos_; }
  int32_t Offset() const { return offset_; }    // seconds east of UTC
  const std::string& Zone() const { return zone_; }

  Time UTC() const;
  Time In(int32_t offset_seconds, std::string zone_name) const;
  Time Truncated() const;  // the fraction of a second dropped

  // Wall-clock reading in the time's own zone.
  Civil Local() const;

  bool operator==(const Time& o) const {
    return seconds_ == o.seconds_ && nanos_ == o.nanos_;
  }

 private:
  int64_t seconds_ = 0;  // since 0001-01-01T00:00:00 UTC
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
  std::string zone_ = "UTC";
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for
// a zero offset. Fails for a year outside 0..9999.
Result<std::string> FormatRFC3339(const Time& t);

// "2006-01-02 15:04:05": the store's fixed-width timestamp text, wall clock
// in the time's own zone, fraction dropped.
std::string FormatTimestamp(const Time& t);

// Reads the store's timestamp text as UTC; any other form fails.
Result<Time> ParseTimestamp(std::string_view text);

// "2006-01-02 15:04:05.999999999 -0700 MST": how a time prints inside error
// texts.
std::string FormatPrinted(const Time& t);

}  // namespace base

#endif  // BASE_TIME_H_
