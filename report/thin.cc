/*
 * Each change is mapped by its time to a pixel column and folded into that column's running
 * extremes. The column list stays sorted by x without duplicates, which both the binary search in
 * Thinned::Add and the single pass in Narrowed rely on. Merge combines whole columns, so narrowing
 * needs none of the original changes.
 */
#include "report/thin.h"

#include <algorithm>

namespace report {

void Column::Add(const Point& p) {
  if (n == 0) {
    first = last = p;
    buy_lo = buy_hi = p.buy;
    sell_lo = sell_hi = p.sell;
  } else {
    if (Before(p, first)) first = p;
    if (Before(last, p)) last = p;
    buy_lo = std::min(buy_lo, p.buy);
    buy_hi = std::max(buy_hi, p.buy);
    sell_lo = std::min(sell_lo, p.sell);
    sell_hi = std::max(sell_hi, p.sell);
  }
  ++n;
}

void Column::Merge(const Column& o) {
  if (o.n == 0) return;
  if (n == 0) {
    // Copying `o` would bring its x along, but this column must stay where the caller placed it.
    const int keep = x;
    *this = o;
    x = keep;
    return;
  }
  if (Before(o.first, first)) first = o.first;
  if (Before(last, o.last)) last = o.last;
  buy_lo = std::min(buy_lo, o.buy_lo);
  buy_hi = std::max(buy_hi, o.buy_hi);
  sell_lo = std::min(sell_lo, o.sell_lo);
  sell_hi = std::max(sell_hi, o.sell_hi);
  n += o.n;
}

// A window of at least one second and a width of at least one column keep the divisions below from
// dividing by zero.
Scale::Scale(int64_t t0, int64_t t1, int width)
    : t0_(t0), t1_(std::max(t1, t0 + 1)), width_(std::max(width, 1)) {}

int Scale::ColumnOf(int64_t t) const {
  if (t <= t0_) return 0;
  if (t >= t1_) return width_ - 1;
  // 128-bit product: a window of centuries times a wide chart still fits.
  const __int128 num = static_cast<__int128>(t - t0_) * width_;
  return static_cast<int>(num / (t1_ - t0_));
}

double Scale::TimeAt(double x) const {
  return static_cast<double>(t0_) + x * static_cast<double>(t1_ - t0_) / width_;
}

double Scale::XOf(int64_t t) const {
  const double x = static_cast<double>(t - t0_) * width_ / static_cast<double>(t1_ - t0_);
  return std::clamp(x, 0.0, static_cast<double>(width_));
}

void Thinned::Add(const Point& p) {
  const int x = scale_.ColumnOf(p.t);
  if (columns_.empty() || columns_.back().x < x) {
    columns_.emplace_back().x = x;
  } else if (columns_.back().x != x) {
    // Only a change older than the newest column gets here; inserting at the lower bound keeps the
    // order by x.
    auto at = std::lower_bound(columns_.begin(), columns_.end(), x,
                               [](const Column& c, int v) { return c.x < v; });
    if (at == columns_.end() || at->x != x) at = columns_.insert(at, Column{});
    at->x = x;
    at->Add(p);
    return;
  }
  columns_.back().Add(p);
}

std::vector<Column> Thinned::Narrowed(int factor) const {
  factor = std::max(factor, 1);
  // Width 720 by factor 7 gives 102 columns, so `last` is 101 and columns 714 to 719 join it.
  const int last = std::max(scale_.width() / factor, 1) - 1;
  std::vector<Column> out;
  for (const Column& c : columns_) {
    const int x = std::min(c.x / factor, last);
    if (out.empty() || out.back().x != x) out.emplace_back().x = x;
    out.back().Merge(c);
  }
  return out;
}

}  // namespace report
