/*
 * Pins the exact texts of the three formatters and the strictness of ParseTimestamp, using fixed
 * dates so that no result depends on the clock or the local zone.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Time, ZeroIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero).value, "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatTimestamp(zero), "0001-01-01 00:00:00");
  EXPECT_EQ(FormatPrinted(zero), "0001-01-01 00:00:00 +0000 UTC");
}

// The cases cover trimmed fractions, a negative offset, a date before 1970, and 23:30 on 29
// February at +05:30, which moves into 1 March.
TEST(Time, RFC3339Forms) {
  struct Case {
    Civil c;
    int32_t offset;
    const char* want;
  } cases[] = {
      {{2024, 2, 9, 14, 5, 7, 123456700}, 0, "2024-02-09T14:05:07.1234567Z"},
      {{2024, 2, 9, 15, 5, 9, 500000000}, 0, "2024-02-09T15:05:09.5Z"},
      {{2024, 2, 9, 15, 5, 9, 1}, 0, "2024-02-09T15:05:09.000000001Z"},
      {{2024, 2, 9, 15, 5, 9, 0}, -4 * 3600, "2024-02-09T11:05:09-04:00"},
      {{2024, 2, 29, 23, 30, 0, 0}, 5 * 3600 + 1800, "2024-03-01T05:00:00+05:30"},
      {{1969, 12, 31, 23, 59, 59, 0}, 0, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    // The zone name X must not show up in the output, which carries the offset alone.
    Time t = Time::FromCivilUTC(c.c).In(c.offset, "X");
    EXPECT_EQ(FormatRFC3339(t).value, c.want);
  }
  EXPECT_FALSE(FormatRFC3339(Time::FromCivilUTC({10000, 1, 1})).ok());
}

TEST(Time, TimestampRoundTripDropsFraction) {
  Time t = Time::FromCivilUTC({2024, 2, 9, 14, 5, 7, 999000000});
  EXPECT_EQ(FormatTimestamp(t), "2024-02-09 14:05:07");
  Result<Time> back = ParseTimestamp("2024-02-09 14:05:07");
  ASSERT_TRUE(back.ok());
  // The text holds no fraction, so the parsed time equals the original after its 999 milliseconds
  // are dropped.
  EXPECT_TRUE(back.value == t.Truncated());
  EXPECT_EQ(back.value.Offset(), 0);
  // The wall clock of the time's own zone is written.
  EXPECT_EQ(FormatTimestamp(t.In(-4 * 3600, "AST")), "2024-02-09 10:05:07");
}

// Besides wrong lengths and separators, the list has texts of the right form with impossible
// values: month 13, 29 February in a common year, and hour 24.
TEST(Time, ParseRejectsOtherForms) {
  for (const char* bad :
       {"", "2024-02-09", "2024-02-09T14:05:07", "2024-02-09 14:05:07Z",
        "2024-02-09 14:05:07.5", "2024-13-09 14:05:07", "2023-02-29 14:05:07",
        "2024-02-09 24:00:00", " 2024-02-09 14:05:07", "2024-2-09 14:05:07"}) {
    EXPECT_FALSE(ParseTimestamp(bad).ok()) << bad;
  }
  // The leap day and the last second of a day are still accepted.
  EXPECT_TRUE(ParseTimestamp("2024-02-29 23:59:59").ok());
}

}  // namespace
}  // namespace base
