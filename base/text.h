// Text operations shared by several modules.
#ifndef BASE_TEXT_H_
#define BASE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Unicode simple lower-case mapping of each character; invalid UTF-8 bytes
// become U+FFFD.
std::string ToLower(std::string_view str);

// The first `n` characters of `str` (all of it when shorter), never part
// of one; a byte that starts no valid UTF-8 sequence counts as one.
std::string_view Utf8Prefix(std::string_view str, size_t n);

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at
// s[i], its code point in `*rune`; 0 when the byte there starts none
// (overlong forms, surrogates, code points above U+10FFFF, a sequence cut
// short).
size_t Utf8Sequence(std::string_view s, size_t i, uint32_t* rune = nullptr);

}  // namespace base

#endif  // BASE_TEXT_H_
