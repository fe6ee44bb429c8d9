// Figures checked before the report uses them: a change whose figures are
// impossible (a buy or sell of 0 or less, a sell below the buy) or far off
// the market at that moment (a figure stored without its decimal point) is
// suspect. Suspect figures are shown as such and kept out of the best
// marks, the market's bands and medians and every automatic scale; the
// store is never changed.
#ifndef REPORT_CHECK_H_
#define REPORT_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace report {

// A figure more than this many times above, or below, the market's median
// at its moment is off the market.
inline constexpr double kOffMarket = 1.5;

// Figures older than this at the window's end are stale: the source may
// have stopped giving them, so they are never the best.
inline constexpr int64_t kStaleAfter = 24 * 3600;

// Why `buy` and `sell` cannot be right whatever the market ("buy not above
// 0", "sell not above 0", "sell below buy"), or empty.
std::string ImpossibleFigures(double buy, double sell);

// Checks changes given in the order of the history (or nearly: a change
// given late counts as in force from then on), each against the medians of
// the figures in force across the other offers. A reference
// (the central bank) is checked but never counts in the medians; a
// suspect change leaves its series' figure in force as it was. Until three
// offers are in force there is no median and only ImpossibleFigures
// applies.
//
// The medians are taken again once an eighth of the offers changed since,
// or a day went by with a change: within a day or an eighth of the
// changes of the moment, which a bound of kOffMarket does not feel. Time:
// about eight sorts of the offers in force per round of changes, and one
// a day.
class MarketCheck {
 public:
  // Why the change of `series` (any key, dense from 0) at `t` is suspect,
  // or empty.
  std::string Check(size_t series, bool reference, int64_t t, double buy, double sell);

 private:
  void Medians(int64_t t);

  struct InForce {
    bool on = false;
    double buy = 0, sell = 0;
  };
  std::vector<InForce> in_force_;
  size_t on_ = 0;            // offers in force
  size_t since_ = 0;         // changes since the medians were taken
  int64_t taken_ = 0;        // when they were
  size_t taken_on_ = 0;      // of how many offers
  double buy_ = 0, sell_ = 0;  // 0: no median yet
  std::vector<double> scratch_;
};

}  // namespace report

#endif  // REPORT_CHECK_H_
