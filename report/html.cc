#include "report/html.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace report {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Appends the UTF-8 sequence that starts at text[i], or the replacement
// character for a broken one; returns how much of `text` it took.
size_t AppendSequence(std::string* out, std::string_view text, size_t i) {
  const size_t n = base::Utf8Sequence(text, i);
  if (n == 0) {
    out->append(kReplacement);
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
