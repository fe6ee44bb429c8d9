// The text helpers: rate texts to numbers, accent folding, lower case.
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "helpers/text.h"

namespace helpers {
namespace {

constexpr utf8proc_int32_t kReplacement = 0xFFFD;

// Calls fn(code point) for each character of `s`; a byte that does not start
// a valid UTF-8 sequence counts as one U+FFFD.
template <typename Fn>
void ForEachRune(std::string_view s, Fn fn) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(
        p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    if (n <= 0) {
      fn(kReplacement);
      ++i;
    } else {
      fn(c);
      i += static_cast<size_t>(n);
    }
  }
}

void AppendRune(std::string* out, utf8proc_int32_t c) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(c, buf);
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool IsNumber(utf8proc_int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The decimal forms accepted: ASCII digits with at most one full stop and
// at least one digit ("5", ".5", "5.").
bool IsDecimal(std::string_view s) {
  int digits = 0, stops = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++stops;
    } else {
      return false;
    }
  }
  return digits > 0 && stops <= 1;
}

// strtod bound to the C locale, whatever locale the process has set.
double ParseDecimal(const std::string& s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s.c_str(), nullptr, c_locale);
}

void ReportConversion(const std::string& kept, const char* reason) {
  base::WriteOut(STDERR_FILENO,
                 "parsing " + base::Quote(kept) + ": " + reason + "\n");
}

// utf8proc_map over a text known to be valid UTF-8.
std::string Map(const std::string& s, int options) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
      static_cast<utf8proc_ssize_t>(s.size()), &out,
      static_cast<utf8proc_option_t>(options));
  if (n < 0) return s;  // cannot happen for valid input; keep the text
  std::string result(reinterpret_cast<const char*>(out),
                     static_cast<size_t>(n));
  std::free(out);
  return result;
}

}  // namespace

double Normalize(std::string_view val) {
  std::string kept;
  ForEachRune(val, [&](utf8proc_int32_t c) {
    if (c == '.' || IsNumber(c)) AppendRune(&kept, c);
  });
  if (kept.empty()) return 0;
  if (!IsDecimal(kept)) {
    ReportConversion(kept, "invalid syntax");
    return 0;
  }
  // Without an exponent only overflow is an error; a tiny value rounds to
  // the nearest double (possibly 0) and stands.
  const double v = ParseDecimal(kept);
  if (std::isinf(v)) ReportConversion(kept, "value out of range");
  return v;
}

std::string RemoveAccent(std::string_view str) {
  if (str.empty()) return "";
  std::string valid;
  ForEachRune(str, [&](utf8proc_int32_t c) { AppendRune(&valid, c); });
  const std::string nfd = Map(valid, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
  std::string bare;
  ForEachRune(nfd, [&](utf8proc_int32_t c) {
    if (utf8proc_category(c) != UTF8PROC_CATEGORY_MN) AppendRune(&bare, c);
  });
  return Map(bare, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

std::string ToLower(std::string_view str) { return base::ToLower(str); }

}  // namespace helpers
