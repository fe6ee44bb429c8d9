// Text operations shared by several modules.
#ifndef BASE_TEXT_H_
#define BASE_TEXT_H_

#include <string>
#include <string_view>

namespace base {

// Unicode simple lower-case mapping of each character; invalid UTF-8 bytes
// become U+FFFD.
std::string ToLower(std::string_view str);

// The first `n` characters of `str` (all of it when shorter), never part
// of one; a byte that starts no valid UTF-8 sequence counts as one.
std::string_view Utf8Prefix(std::string_view str, size_t n);

}  // namespace base

#endif  // BASE_TEXT_H_
