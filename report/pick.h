// Which series the page draws over the market, and which stand apart as
// the reference.
#ifndef REPORT_PICK_H_
#define REPORT_PICK_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "report/store.h"

namespace report {

// The central bank's figures: a reference rate, not an offer, so never the
// best buy or sell and not part of the market.
inline constexpr std::string_view kReferenceParser = "bcd";
inline bool IsReference(const Series& s) { return s.parser == kReferenceParser; }

// The readers of the largest institutions, in the order they are drawn
// when nobody names others: Banreservas, Banco Popular, BHD, Scotiabank
// and APAP, each read from its own page.
inline constexpr std::string_view kLargest[] = {"brd", "bpd", "bhd", "scotia", "apap"};
inline constexpr size_t kDefaultChoice = 5;

struct Choice {
  std::vector<size_t> chosen;         // indexes into History::series, in order
  std::vector<std::string> unknown;   // names given that match no series
};

// The series drawn by default. Each name in `names` picks every series of
// that institution ("banco popular", any case) or one reader's series of it
// ("banco popular (bpd)", as the page labels it); the reference is never
// chosen. With no names: the first series of each reader in kLargest; when
// the store has none of them, the kDefaultChoice series with the most
// changes in the window.
Choice Choose(const History& h, const std::vector<std::string>& names);

}  // namespace report

#endif  // REPORT_PICK_H_
