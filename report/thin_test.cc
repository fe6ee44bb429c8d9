/*
 * The thinning is checked against answers reached another way: fixed times for Scale, brute force
 * over each column's changes for Thinned, and a history thinned directly at the smaller width for
 * Narrowed. Walk supplies shuffled histories from fixed seeds, and Dense spreads the kept columns
 * out to one per pixel so that two results can be compared by index.
 */
#include "report/thin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace report {
namespace {

TEST(Scale, ColumnsOfTheWindow) {
  const Scale s(1000, 2000, 10);  // 100 s per column
  struct Case {
    int64_t t;
    int want;
  } cases[] = {
      {1000, 0}, {1099, 0}, {1100, 1}, {1550, 5}, {1999, 9},
      {999, 0},  {-5, 0},   {2000, 9}, {5000, 9},  // clamped
  };
  for (const Case& c : cases) EXPECT_EQ(s.ColumnOf(c.t), c.want) << c.t;
  // Wide windows do not overflow.
  const Scale wide(-62135596800LL, 253402300799LL, 720);
  // The window's end is exclusive, so one second before it is the latest time inside and must
  // still land in the last column.
  EXPECT_EQ(wide.ColumnOf(253402300798LL), 719);
  // The expected value is worked out in floating point, about 141.8, and cut to column 141 as the
  // integer division does.
  EXPECT_EQ(wide.ColumnOf(0), static_cast<int>(62135596800.0 * 720 / (253402300799.0 + 62135596800.0)));
}

// A random walk of changes, stored in a shuffled order, as rows of a
// table need not come in time order.
std::vector<Point> Walk(size_t n, int64_t t0, int64_t t1, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> when(t0, t1 - 1);
  std::normal_distribution<double> step(0, 0.05);
  std::vector<int64_t> times(n);
  for (int64_t& t : times) t = when(rng);
  // Sorting before the ids are given makes ids rise with time, so two changes in one second are
  // ordered by their place in the walk.
  std::sort(times.begin(), times.end());
  std::vector<Point> out;
  double buy = 58, sell = 59;
  for (size_t i = 0; i < n; ++i) {
    buy += step(rng);
    sell += step(rng);
    out.push_back({times[i], static_cast<int64_t>(i + 1), buy, sell});
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// The columns as one per pixel, the empty ones too; each column kept is
// kept once, in order of x.
std::vector<Column> Dense(const std::vector<Column>& kept, int width) {
  std::vector<Column> out(width);
  // Starting below zero lets a first column at x 0 pass the strictly rising check.
  int last = -1;
  for (const Column& c : kept) {
    EXPECT_GT(c.x, last);
    EXPECT_GT(c.n, 0);
    EXPECT_LT(c.x, width);
    last = c.x;
    // The expectations above do not stop the test, so a bad x must be kept from indexing outside
    // `out`.
    if (c.x >= 0 && c.x < width) out[c.x] = c;
  }
  return out;
}

TEST(Thinned, KeepsEveryColumnsHighLowFirstAndLast) {
  struct Case {
    size_t changes;
    // The cases run from far fewer changes than columns to about 2941 changes per column (50000
    // over 17).
    int width;
  } cases[] = {{1, 720}, {7, 720}, {10000, 720}, {10000, 360}, {50000, 17}};
  for (const Case& c : cases) {
    const int64_t t0 = 1700000000, t1 = t0 + 90 * 86400;
    const Scale scale(t0, t1, c.width);
    const std::vector<Point> pts = Walk(c.changes, t0, t1, static_cast<uint32_t>(c.changes));
    Thinned th(scale);
    for (const Point& p : pts) th.Add(p);
    const std::vector<Column> cols = Dense(th.columns(), c.width);
    EXPECT_LE(th.columns().size(), std::min<size_t>(c.changes, c.width));

    // The same by brute force: every column's changes, in time order.
    std::vector<std::vector<Point>> by_col(c.width);
    for (const Point& p : pts) by_col[scale.ColumnOf(p.t)].push_back(p);
    int64_t total = 0;
    for (int i = 0; i < c.width; ++i) {
      SCOPED_TRACE(testing::Message() << c.changes << " changes, column " << i);
      std::vector<Point>& col = by_col[i];
      // Ids are unique, so Before leaves no ties and the front and back of the sorted column are
      // the only right answers.
      std::sort(col.begin(), col.end(), Before);
      const Column& got = cols[i];
      ASSERT_EQ(got.n, static_cast<int64_t>(col.size()));
      total += got.n;
      if (col.empty()) continue;
      EXPECT_EQ(got.first.id, col.front().id);
      EXPECT_EQ(got.last.id, col.back().id);
      auto [blo, bhi] = std::minmax_element(col.begin(), col.end(),
                                            [](auto& a, auto& b) { return a.buy < b.buy; });
      auto [slo, shi] = std::minmax_element(col.begin(), col.end(),
                                            [](auto& a, auto& b) { return a.sell < b.sell; });
      // Exact comparison of doubles works here because the thinning copies figures and does no
      // arithmetic on them.
      EXPECT_EQ(got.buy_lo, blo->buy);
      EXPECT_EQ(got.buy_hi, bhi->buy);
      EXPECT_EQ(got.sell_lo, slo->sell);
      EXPECT_EQ(got.sell_hi, shi->sell);
    }
    // Together with the count per column, this shows that no change was dropped or counted twice.
    EXPECT_EQ(total, static_cast<int64_t>(c.changes));
  }
}

TEST(Thinned, SameSecondChangesOrderedByRow) {
  const Scale scale(0, 100, 1);
  Thinned th(scale);
  // Row 9 is first and last at once, row 3 then replaces only the first, and row 7 falls between
  // them and must replace neither.
  th.Add({50, 9, 1, 1});
  th.Add({50, 3, 2, 2});
  th.Add({50, 7, 3, 3});
  ASSERT_EQ(th.columns().size(), 1u);
  EXPECT_EQ(th.columns()[0].first.id, 3);
  EXPECT_EQ(th.columns()[0].last.id, 9);
}

TEST(Thinned, NarrowedIsThinningAtTheNarrowerWidth) {
  const int64_t t0 = 1700000000, t1 = t0 + 30 * 86400;
  const std::vector<Point> pts = Walk(5000, t0, t1, 42);
  // 720 is exactly twice 360, so halving a wide column's number, rounding down, gives the narrow
  // column for the same time, and the two results must agree everywhere.
  Thinned wide(Scale(t0, t1, 720)), narrow(Scale(t0, t1, 360));
  for (const Point& p : pts) {
    wide.Add(p);
    narrow.Add(p);
  }
  const std::vector<Column> merged = Dense(wide.Narrowed(2), 360);
  const std::vector<Column> want = Dense(narrow.columns(), 360);
  for (size_t i = 0; i < merged.size(); ++i) {
    const Column &a = merged[i], &b = want[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(a.n, b.n);
    // An empty column holds only default values, so there is nothing further to compare.
    if (a.n == 0) continue;
    EXPECT_EQ(a.first.id, b.first.id);
    EXPECT_EQ(a.last.id, b.last.id);
    EXPECT_EQ(a.buy_lo, b.buy_lo);
    EXPECT_EQ(a.buy_hi, b.buy_hi);
    EXPECT_EQ(a.sell_lo, b.sell_lo);
    EXPECT_EQ(a.sell_hi, b.sell_hi);
  }
}

}  // namespace
}  // namespace report
