// Thinning a history to a chart's width: each pixel column keeps the count,
// the first and last change in it and the lowest and highest figures, so a
// drawn step line keeps every high and low however many changes there are.
// Only columns that hold a change are kept: memory is at most one Column
// per pixel, whatever the length of the history, and one per change for a
// history shorter than the chart is wide.
#ifndef REPORT_THIN_H_
#define REPORT_THIN_H_

#include <cstdint>
#include <vector>

namespace report {

// One change: the row's time (Unix seconds), its row id (the order of
// changes stored in the same second) and its figures.
struct Point {
  int64_t t = 0;
  int64_t id = 0;
  double buy = 0;
  double sell = 0;
};

// Whether `a` comes before `b` in the history: by time, then by row id.
inline bool Before(const Point& a, const Point& b) {
  return a.t != b.t ? a.t < b.t : a.id < b.id;
}

struct Column {
  int x = 0;      // the pixel column, 0 at the window's start
  int64_t n = 0;  // changes in this column; the rest is meaningful when n > 0
  Point first, last;
  double buy_lo = 0, buy_hi = 0, sell_lo = 0, sell_hi = 0;

  // Takes one more change, in any order.
  void Add(const Point& p);
  // Takes everything `o` holds (a column next to this one, or the same).
  void Merge(const Column& o);
};

// Maps times of the window [t0, t1) onto `width` columns, the earliest at
// column 0. Times outside the window are clamped to the first or last column.
class Scale {
 public:
  Scale() : Scale(0, 1, 1) {}
  Scale(int64_t t0, int64_t t1, int width);
  int ColumnOf(int64_t t) const;
  // The time at the left edge of pixel x (0 ≤ x ≤ width).
  double TimeAt(double x) const;
  double XOf(int64_t t) const;  // fractional position of t, 0..width
  int64_t t0() const { return t0_; }
  int64_t t1() const { return t1_; }
  int width() const { return width_; }

 private:
  int64_t t0_, t1_;
  int width_;
};

// A history thinned to one Column per pixel; changes may arrive in any
// order (in time order, each costs a constant time).
class Thinned {
 public:
  explicit Thinned(const Scale& scale) : scale_(scale) {}
  void Add(const Point& p);
  // The columns that hold a change, by x.
  const std::vector<Column>& columns() const { return columns_; }

  // The same history in `factor` times fewer columns (the last one takes
  // what is left over), as if thinned at that width in the first place.
  std::vector<Column> Narrowed(int factor) const;

 private:
  Scale scale_;
  std::vector<Column> columns_;
};

}  // namespace report

#endif  // REPORT_THIN_H_
