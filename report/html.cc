/*
 * Walks text byte by byte and appends a cleaned copy to a caller's string, in two strengths:
 * AppendEscaped for markup and AppendValidUtf8 for the encoding alone. Both hand bytes of 0x80 and
 * above to AppendSequence, which copies a whole sequence when Utf8Length accepts it and otherwise
 * writes U+FFFD. FormatFigure stands apart and turns a number into text.
 */
#include "report/html.h"

#include <charconv>
#include <cmath>

namespace report {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence starting at s[i] (2 to 4), or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Appends the UTF-8 sequence that starts at text[i], or the replacement
// character for a broken one; returns how much of `text` it took.
size_t AppendSequence(std::string* out, std::string_view text, size_t i) {
  const size_t n = Utf8Length(text, i);
  if (n == 0) {
    out->append(kReplacement);
    // Taking one byte, not the length the lead byte claims, keeps what follows in view: in E2 82 <
    // the two broken bytes give two U+FFFD, and the < is still escaped.
    return 1;
  }
  out->append(text.substr(i, n));
  return n;
}

}  // namespace

void AppendEscaped(std::string* out, std::string_view text) {
  out->reserve(out->size() + text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      i += AppendSequence(out, text, i);
      continue;
    }
    switch (c) {
      case '&': out->append("&amp;"); break;
      case '<': out->append("&lt;"); break;
      case '>': out->append("&gt;"); break;
      case '"': out->append("&quot;"); break;
      case '\'': out->append("&#39;"); break;
      case '\t': case '\n': case '\r': out->push_back(static_cast<char>(c)); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out->append(kReplacement);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
}

void AppendValidUtf8(std::string* out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out->push_back(text[i++]);
      continue;
    }
    i += AppendSequence(out, text, i);
  }
}

std::string Escape(std::string_view text) {
  std::string out;
  AppendEscaped(&out, text);
  return out;
}

std::string FormatFigure(double v) {
  if (!std::isfinite(v)) return "-";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back exactly, and `fixed`
  // rules out an exponent: 1e-7 gives 0.0000001. A result longer than the buffer gives "-".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "-";
  std::string s(buf, end);
  const size_t dot = s.find('.');
  if (dot == std::string::npos) {
    s += ".00";
  } else if (s.size() - dot - 1 < 2) {
    // 58.5 has one digit after the dot, so 2 - 1 = 1 zero is added.
    s.append(2 - (s.size() - dot - 1), '0');
  }
  return s;
}

}  // namespace report
