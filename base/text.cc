#include "base/text.h"

#include <utf8proc.h>

namespace base {

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // one byte that starts no valid sequence
      cp = 0xFFFD;
      n = 1;
    }
    // Four bytes is the longest UTF-8 form of a code point.
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

// The result points into the caller's bytes and must not outlive them. With n = 1, "éa" gives the
// two bytes of "é".
std::string_view Utf8Prefix(std::string_view s, size_t n) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t at = 0;
  for (; n > 0 && at < s.size(); --n) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len =
        utf8proc_iterate(p + at, static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
    at += len > 0 ? static_cast<size_t>(len) : 1;
  }
  return s.substr(0, at);
}

size_t Utf8Sequence(std::string_view s, size_t i, uint32_t* rune) {
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + i,
                       static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return 0;
  if (rune) *rune = static_cast<uint32_t>(cp);
  return static_cast<size_t>(n);
}

std::string_view Utf8PrefixBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t at = max_bytes;
  // Back off the continuation bytes of a character the cut would split.
  for (int i = 0; i < 3 && at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; ++i) {
    --at;
  }
  return s.substr(0, at);
}

namespace {

// Where an address's authority (user-info, host and port) ends.
bool EndsAuthority(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F || c == '/' || c == '?' || c == '#' || c == '\\' ||
         c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

}  // namespace

std::string WithoutUserInfo(std::string_view s) {
  std::string out;
  size_t from = 0;  // what is not yet copied
  for (size_t at = s.find("://"); at != std::string_view::npos; at = s.find("://", at + 3)) {
    const size_t start = at + 3;
    size_t end = start;
    while (end < s.size() && !EndsAuthority(s[end])) ++end;
    const size_t sign = s.substr(start, end - start).rfind('@');
    if (sign == std::string_view::npos) continue;
    out.append(s.substr(from, start - from));
    from = start + sign + 1;
    at = from - 3;
  }
  if (from == 0) return std::string(s);
  out.append(s.substr(from));
  return out;
}

}  // namespace base
