/*
 * Decides which series are drawn over the market. Choose tries the names given, then the first
 * series of each large institution's reader, then the series that changed most. Each way adds
 * through one lambda, which turns away repeats and the reference.
 */
#include "report/pick.h"

#include <algorithm>
#include <numeric>

#include "base/text.h"

namespace report {
namespace {

std::string Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Choice Choose(const History& h, const std::vector<std::string>& names) {
  Choice out;
  std::vector<bool> taken(h.series.size(), false);
  auto take = [&](size_t i) {
    if (taken[i] || IsReference(h.series[i])) return;
    taken[i] = true;
    out.chosen.push_back(i);
  };

  if (!names.empty()) {
    for (const std::string& given : names) {
      const std::string want = base::ToLower(Trimmed(given));
      bool found = false;
      for (size_t i = 0; i < h.series.size(); ++i) {
        const Series& s = h.series[i];
        const std::string name = base::ToLower(s.name);
        if (want == name || want == name + " (" + base::ToLower(s.parser) + ")") {
          // Set even when take refuses, so naming the reference does not report it as unknown.
          found = true;
          take(i);
        }
      }
      if (!found) out.unknown.push_back(given);
    }
    // Returns even with nothing chosen, so a mistyped name does not bring in the defaults.
    return out;
  }

  for (std::string_view parser : kLargest) {
    for (size_t i = 0; i < h.series.size(); ++i) {
      if (h.series[i].parser == parser) {
        take(i);
        break;
      }
    }
  }
  if (!out.chosen.empty()) return out;

  std::vector<size_t> order(h.series.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return h.series[a].changes > h.series[b].changes;
  });
  for (size_t i : order) {
    if (out.chosen.size() == kDefaultChoice) break;
    take(i);
  }
  // The change counts decide only who gets in; the result goes back to store order.
  std::sort(out.chosen.begin(), out.chosen.end());
  return out;
}

}  // namespace report
