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

// At most the first `max_bytes` bytes of `str`, never ending inside a
// UTF-8 character.
std::string_view Utf8PrefixBytes(std::string_view str, size_t max_bytes);

// `text` with the user-info of every address in it left out (the user name
// and the password: either may be a secret), so that
// "fetching http://user:secret@host/a failed" becomes
// "fetching http://host/a failed". An address is what follows "://" up to
// its path, query, fragment, a space or a quote.
std::string WithoutUserInfo(std::string_view text);

}  // namespace base

#endif  // BASE_TEXT_H_
