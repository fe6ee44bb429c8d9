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

TEST(TimeTicks, RoundLocalSteps) {
  Zone z("America/Santo_Domingo");
  const int64_t day = 86400;
  const int64_t t0 = *LocalDayStart("2024-02-01") + 5 * 3600;  // 05:00 local
  struct Case {
    int64_t span;
    int most;
    const char* first_label;
    const char* format;  // every tick's local reading in this form is the label
  } cases[] = {
      {10 * day, 6, "2024-02-03", "%Y-%m-%d"},  // every other day
      {90 * day, 6, "2024-02-15", "%Y-%m-%d"},  // two-weekly, counted from the first day
      {2 * day, 8, "02-01 06:00", "%m-%d %H:%M"},
      {5 * 3600, 6, "02-01 05:00", "%m-%d %H:%M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span);
    const std::vector<Tick> ticks = TimeTicks(t0, t0 + c.span, c.most);
    ASSERT_FALSE(ticks.empty());
    EXPECT_LE(static_cast<int>(ticks.size()), c.most + 1);
    EXPECT_EQ(ticks.front().label, c.first_label);
    for (size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_GE(ticks[i].t, t0);
      EXPECT_LE(ticks[i].t, t0 + c.span);
      EXPECT_EQ(FormatLocal(ticks[i].t, c.format), ticks[i].label);
      if (i > 0) {
        EXPECT_EQ(ticks[i].t - ticks[i - 1].t, ticks[1].t - ticks[0].t);
      }
    }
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
