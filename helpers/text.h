// The text helpers: rate texts to numbers, accent folding, lower case.
#ifndef HELPERS_TEXT_H_
#define HELPERS_TEXT_H_

#include <string>
#include <string_view>

namespace helpers {

// The number in a rate text: digits (Unicode category N) and full stops
// kept, everything else dropped; 0 when nothing is left. A kept text that
// is no decimal number gives 0 (infinity when too large) and a conversion
// message.
double Normalize(std::string_view val);

// Canonical decomposition, nonspacing marks removed, canonical composition.
std::string RemoveAccent(std::string_view str);

// Unicode simple lower-case mapping of each character; invalid UTF-8 bytes
// become U+FFFD.
std::string ToLower(std::string_view str);

}  // namespace helpers

#endif  // HELPERS_TEXT_H_
