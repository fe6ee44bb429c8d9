#include "report/check.h"

#include <algorithm>

#include "report/html.h"

namespace report {
namespace {

constexpr char kSellBelowBuy[] = "sell below buy";

double MedianOf(std::vector<double>* v) {
  const size_t n = v->size();
  auto mid = v->begin() + static_cast<ptrdiff_t>(n / 2);
  std::nth_element(v->begin(), mid, v->end());
  if (n % 2 == 1) return *mid;
  return (*std::max_element(v->begin(), mid) + *mid) / 2;
}

bool Off(double v, double median) {
  return median > 0 && (v > median * kOffMarket || v < median / kOffMarket);
}

}  // namespace

std::string ImpossibleFigures(double buy, double sell) {
  // Written so that a NaN fails them too.
  if (!(buy > 0)) return "buy not above 0";
  if (!(sell > 0)) return "sell not above 0";
  if (sell < buy) return kSellBelowBuy;
  return {};
}

void MarketCheck::Medians(int64_t t) {
  scratch_.clear();
  for (const InForce& f : in_force_) {
    if (f.on) scratch_.push_back(f.buy);
  }
  taken_ = t;
  taken_on_ = on_;
  since_ = 0;
  if (scratch_.size() < 3) {
    buy_ = sell_ = 0;
    return;
  }
  buy_ = MedianOf(&scratch_);
  scratch_.clear();
  for (const InForce& f : in_force_) {
    if (f.on) scratch_.push_back(f.sell);
  }
  sell_ = MedianOf(&scratch_);
}

std::string MarketCheck::Check(size_t series, bool reference, int64_t t, double buy,
                               double sell) {
  // A figure off the market says more than the sell below the buy it
  // makes, so that one comes last.
  std::string why = ImpossibleFigures(buy, sell);
  if (!why.empty() && why != kSellBelowBuy) return why;
  if (since_ > 0 && (since_ * 8 >= taken_on_ || t - taken_ >= 86400 || taken_on_ < 3)) {
    Medians(t);
  }
  if (Off(buy, buy_)) return "buy off the market (median " + FormatFigure(buy_) + ")";
  if (Off(sell, sell_)) return "sell off the market (median " + FormatFigure(sell_) + ")";
  if (!why.empty()) return why;
  if (reference) return {};
  if (series >= in_force_.size()) in_force_.resize(series + 1);
  InForce& f = in_force_[series];
  on_ += !f.on;
  f = {true, buy, sell};
  ++since_;
  return {};
}

}  // namespace report
