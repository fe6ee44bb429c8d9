#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/text.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Digits and decimal exponent of the shortest round-trip form of a finite,
// non-zero |v|: v = 0.d1d2d3... * 10^(exp+1), i.e. exp is the exponent of the
// first digit.
void ShortestDigits(double v, std::string* digits, int* exp) {
  // The shortest form of a double has at most 17 digits besides its point and exponent, so 64
  // bytes leave ample room.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v),
                         std::chars_format::scientific);
  // For 58.5 the text is "5.85e+01", which gives the digits "585" and the exponent 1.
  std::string_view s(buf, r.ptr - buf);
  const size_t e = s.find('e');
  digits->clear();
  for (char ch : s.substr(0, e)) {
    if (ch != '.') digits->push_back(ch);
  }
  *exp = std::atoi(std::string(s.substr(e + 1)).c_str());
}

// Plain decimal text of digits * 10^(exp - len + 1).
std::string Plain(const std::string& digits, int exp) {
  std::string out;
  // Digits "1" with exponent -4 take three zeros after the point: 0.0001.
  if (exp < 0) {
    out = "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // Digits "6" with exponent 1 need 2 - 1 = 1 zero to reach the units: 60.
    out = digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // Digits "585" with exponent 1 have two places before the point: 58.5.
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

// d.ddde±XX with at least two exponent digits.
std::string Exponent(const std::string& digits, int exp) {
  std::string out(1, digits[0]);
  // A single digit takes no point, as in 1e+21.
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+',
                exp < 0 ? -exp : exp);
  return out + buf;
}

// Shortest text of v choosing exponent form outside [10^lo, 10^hi).
std::string FormatShortest(double v, int lo, int hi) {
  // Negative zero also equals 0, so only signbit tells the two apart.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp;
  ShortestDigits(v, &digits, &exp);
  // exp belongs to the first digit, so with lo = -4 the value 0.0001 stays plain and 0.00005 takes
  // an exponent.
  std::string body =
      exp < lo || exp >= hi ? Exponent(digits, exp) : Plain(digits, exp);
  return std::signbit(v) ? "-" + body : body;
}

}  // namespace

void AppendJSONString(std::string* out, std::string_view s, Escape mode) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default:
          if (c < 0x20 || (mode == Escape::kMessage &&
                           (c == '<' || c == '>' || c == '&'))) {
            *out += "\\u00";
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t w = Utf8Sequence(s, i, &rune);
    if (w == 0) {
      *out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      *out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += w;
    } else {
      out->append(s.substr(i, w));
      i += w;
    }
  }
  out->push_back('"');
}

Status AppendJSONNumber(std::string* out, double v) {
  if (!std::isfinite(v)) {
    return Status::Error(std::string("json: unsupported value: ") +
                         PrintFloat(v));
  }
  // Plain between 1e-6 and 1e21; a negative exponent loses its leading
  // zero (1e-7, not 1e-07).
  std::string s = FormatShortest(v, -6, 21);
  const size_t n = s.size();
  // In "1e-07" the last four characters are "e-07", and erasing the third from last leaves "1e-7".
  // "1e-10" has no zero there, and in "1e-100" the 'e' stands further left, so both stay.
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  *out += s;
  return Status();
}

Status AppendHistoryJSON(std::string* out, const History& h, Escape mode) {
  // The object is built apart and appended only when complete, which is what keeps `out` unchanged
  // on failure.
  std::string s = "{\"name\":";
  AppendJSONString(&s, h.Name, mode);
  for (auto [key, v] : {std::pair{"compra", h.Compra}, {"venta", h.Venta}}) {
    // This skips -0.0 as well. NaN does not compare equal to 0, so it goes on to AppendJSONNumber
    // and fails there.
    if (v == 0) continue;
    s += ",\"";
    s += key;
    s += "\":";
    if (Status st = AppendJSONNumber(&s, v); !st.ok()) return st;
  }
  if (!h.Parser.empty()) {
    s += ",\"parser\":";
    AppendJSONString(&s, h.Parser, mode);
  }
  Result<std::string> when = FormatRFC3339(h.Parsed);
  if (!when.ok()) return when.status;
  s += ",\"parsed\":\"" + when.value + "\"}";
  *out += s;
  return Status();
}

std::string PrintFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The limits are narrower than for JSON: 1.5e6 prints as 1.5e+06 here but as 1500000 there.
  return FormatShortest(v, -4, 6);
}

std::string PrintHistory(const History& h) {
  return "&{" + h.Name + " " + PrintFloat(h.Compra) + " " +
         PrintFloat(h.Venta) + " " + h.Parser + " " + FormatPrinted(h.Parsed) +
         "}";
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t rune = 0;
    const size_t w = Utf8Sequence(s, i, &rune);
    if (w == 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (rune < 0x20 || rune == 0x7F) {
          out += "\\x";
          out.push_back(kHex[rune >> 4]);
          out.push_back(kHex[rune & 0xF]);
        } else {
          out.append(s.substr(i, w));
        }
    }
    i += w;
  }
  return out + "\"";
}

}  // namespace base
