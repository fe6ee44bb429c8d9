#include "report/dates.h"

#include <gtest/gtest.h>

#include "report/test_support.h"

namespace report {
namespace {

using testing::Zone;

TEST(LocalDayStart, LocalMidnights) {
  struct Case {
    const char* tz;
    const char* date;
    bool day_after;
    std::optional<int64_t> want;
  } cases[] = {
      {"America/Santo_Domingo", "2024-02-09", false, 1707451200},  // 04:00Z
      {"America/Santo_Domingo", "2024-02-09", true, 1707537600},
      {"America/Santo_Domingo", "2024-02-29", true, 1709265600},   // to March 1st
      {"America/Santo_Domingo", "2024-12-31", true, 1735704000},   // to the next year
      {"UTC", "2024-02-09", false, 1707436800},
      // A 23-hour day: Madrid moves to summer time on 2024-03-31.
      {"Europe/Madrid", "2024-03-31", false, 1711839600},  // 23:00Z the day before
      {"Europe/Madrid", "2024-03-31", true, 1711922400},   // 22:00Z
      {"UTC", "2024-02-30", false, std::nullopt},
      {"UTC", "2023-02-29", false, std::nullopt},
      {"UTC", "2024-13-01", false, std::nullopt},
      {"UTC", "2024-00-10", false, std::nullopt},
      {"UTC", "2024-01-00", false, std::nullopt},
      {"UTC", "2024-2-09", false, std::nullopt},
      {"UTC", "2024-02-09 ", false, std::nullopt},
      {"UTC", "2024/02/09", false, std::nullopt},
      {"UTC", "+024-02-09", false, std::nullopt},
      {"UTC", "", false, std::nullopt},
      {"UTC", "today", false, std::nullopt},
  };
  for (const Case& c : cases) {
    Zone z(c.tz);
    EXPECT_EQ(LocalDayStart(c.date, c.day_after), c.want) << c.tz << " " << c.date;
  }
}

TEST(LocalMoment, DaysAndMinutes) {
  Zone z("America/Santo_Domingo");
  const int64_t day = *LocalDayStart("2024-02-09");
  struct Case {
    const char* text;
    bool day_after;
    std::optional<int64_t> want;
  } cases[] = {
      {"2024-02-09", false, day},
      {"2024-02-09", true, day + 86400},
      {"2024-02-09T14:30", false, day + 14 * 3600 + 30 * 60},
      {"2024-02-09 14:30", true, day + 14 * 3600 + 30 * 60},  // a minute is its start
      {"2024-02-09T00:00", false, day},
      {"2024-02-09T23:59", false, day + 86400 - 60},
      {"2024-02-09T24:00", false, std::nullopt},
      {"2024-02-09T12:60", false, std::nullopt},
      {"2024-02-09T1:30", false, std::nullopt},
      {"2024-02-09T14:30:00", false, std::nullopt},
      {"2024-02-30T10:00", false, std::nullopt},
      {"2024-02-09X14:30", false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalMoment(c.text, c.day_after), c.want) << c.text;
}

TEST(TimeTicks, StepsThatSuitTheSpan) {
  Zone z("America/Santo_Domingo");
  const int64_t t0 = *LocalDayStart("2024-02-01") + 5 * 3600;  // 05:00 local
  struct Case {
    int64_t start_offset, span;
    int most;
    const char* first_label;
    const char* first_context;
    const char* format;  // every tick's local reading in this form is its label
  } cases[] = {
      {150, 300, 5, "05:03", "Feb 1", "%H:%M"},          // 5 minutes: every minute
      {0, 30, 5, "05:00:00", "Feb 1", "%H:%M:%S"},       // 30 seconds: every 10
      {0, 6 * 3600, 10, "05:00", "Feb 1", "%H:%M"},      // 6 hours: every hour
      {0, 2 * 86400, 8, "06:00", "Feb 1", "%H:%M"},      // 2 days: every 6 hours
      {0, 10 * 86400, 10, "Feb 2", "2024", nullptr},     // 10 days: every midnight
      {0, 90 * 86400, 10, "Feb 15", "2024", nullptr},    // 3 months: every other week
      {0, 365 * 86400, 10, "Mar", "2024", "%b"},         // a year: every other month
      {0, 730 * 86400, 5, "Jul", "2024", "%b"},          // 2 years: every half year
      {0, 30 * 365 * 86400LL, 5, "2030", "", "%Y"},      // decades
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span);
    const int64_t from = t0 + c.start_offset;
    const std::vector<Tick> ticks = TimeTicks(from, from + c.span, c.most);
    ASSERT_GE(ticks.size(), 2u);
    EXPECT_LE(static_cast<int>(ticks.size()), c.most);
    EXPECT_EQ(ticks.front().label, c.first_label);
    EXPECT_EQ(ticks.front().context, c.first_context);
    for (size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_GE(ticks[i].t, from);
      EXPECT_LE(ticks[i].t, from + c.span);
      if (c.format) {
        EXPECT_EQ(FormatLocal(ticks[i].t, c.format), ticks[i].label);
      }
      if (i > 0) {
        EXPECT_GT(ticks[i].t, ticks[i - 1].t);
      }
    }
  }
}

// From a few minutes to years, at any start: two ticks at least, never
// more than asked, in order, inside the window.
TEST(TimeTicks, EveryWindowGetsTicks) {
  Zone z("Europe/Madrid");
  for (int64_t span = 60; span < 3 * 366 * 86400LL; span = span * 13 / 10) {
    for (int most : {5, 10}) {
      for (int64_t from : {int64_t{1711846800}, int64_t{1711846800 + 1237}}) {
        SCOPED_TRACE(::testing::Message() << span << " s from " << from << ", " << most);
        const std::vector<Tick> ticks = TimeTicks(from, from + span, most);
        ASSERT_GE(ticks.size(), 2u);
        EXPECT_LE(static_cast<int>(ticks.size()), most);
        for (size_t i = 0; i < ticks.size(); ++i) {
          EXPECT_GE(ticks[i].t, from);
          EXPECT_LE(ticks[i].t, from + span);
          EXPECT_FALSE(ticks[i].label.empty());
          if (i > 0) {
            EXPECT_GT(ticks[i].t, ticks[i - 1].t);
          }
        }
      }
    }
  }
}

// Madrid moves to summer time at 02:00 on 2024-03-31: the ticks of a
// 23-hour day stay on whole local hours of the step, and the days on
// midnights.
TEST(TimeTicks, RoundAcrossAChangeOfOffset) {
  Zone z("Europe/Madrid");
  const int64_t day = *LocalDayStart("2024-03-31");
  const std::vector<Tick> hours = TimeTicks(day, day + 23 * 3600, 12);
  ASSERT_EQ(hours.size(), 9u);  // 00:00 to 21:00 and the next midnight
  for (const Tick& t : hours) {
    EXPECT_EQ(FormatLocal(t.t, "%M:%S"), "00:00") << t.label;
    EXPECT_EQ(std::stoi(FormatLocal(t.t, "%H")) % 3, 0) << t.label;
  }
  for (const Tick& t : TimeTicks(day - 5 * 86400, day + 5 * 86400, 12)) {
    EXPECT_EQ(FormatLocal(t.t, "%H:%M"), "00:00") << t.label;
  }
}

TEST(FigureTicks, RoundFiguresInside) {
  struct Case {
    double lo, hi;
    std::vector<std::string> want;
  } cases[] = {
      {58.1, 58.9, {"58.2", "58.4", "58.6", "58.8"}},
      {57.93, 58.07, {"57.95", "58.00", "58.05"}},
      {50, 70, {"50", "55", "60", "65", "70"}},
      {58, 58, {}},
      {-5.2, 65, {"0", "20", "40", "60"}},  // zero, not "-0"
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& [v, label] : FigureTicks(c.lo, c.hi, 4)) {
      EXPECT_GE(v, c.lo - 1e-9);
      EXPECT_LE(v, c.hi + 1e-9);
      got.push_back(label);
    }
    EXPECT_EQ(got, c.want) << c.lo << ".." << c.hi;
  }
}

}  // namespace
}  // namespace report
