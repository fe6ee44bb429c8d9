/*
 * Reads the buy and sell rates from two input fields of the page and turns them into one History
 * record. ExecParser passes Scrape to a shared helper that supplies the page; Scrape navigates,
 * waits, reads both values as text and then parses them, returning at the first failure.
 * ParseNumber checks the whole syntax itself and builds a cleaned copy of the text, so that
 * strtod_l is left with the conversion alone.
 */
#include "bpd/bpd.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/env.h"
#include "base/json.h"
#include "base/time.h"
#include "db/db.h"
#include "helpers/page.h"

namespace bpd {
namespace {

// The page's address, as BPD gives it.
std::string uri() { return base::Env("BPD"); }

// In milliseconds, two minutes: the limit for the navigation and for the wait on the buy field.
// The other two waits use the browser's default of 30000.
constexpr double tout = 120000;

// Callers pass the text as it was given, not the part left after the sign, so that the message
// shows what the page held.
base::Status SyntaxError(std::string_view text) {
  return base::Status::Error("parsing " + base::Quote(text) + ": invalid syntax");
}

base::Status RangeError(std::string_view text) {
  return base::Status::Error("parsing " + base::Quote(text) + ": value out of range");
}

// ASCII only and independent of the locale: any other byte comes back as it is.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// strtod reads the decimal point of the current locale; the page's
// figures always use a full stop.
locale_t CLocale() {
  // Made once, on the first call, and kept for the life of the process, so callers must not free
  // it.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

}  // namespace

base::Result<double> ParseNumber(std::string_view text) {
  std::string_view s = text;
  // Tested before the sign is taken off: "+nan" gets past this line and later fails for having no
  // digits.
  if (EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::string clean;  // what strtod gets: the number without underscores
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    clean += s[0];
    s.remove_prefix(1);
  }
  // An infinity that was asked for returns here, because the overflow test at the end would report
  // it as out of range.
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }

  // A bare "0x" is too short to count as hexadecimal: it is read as the decimal 0 with an "x" left
  // over, and fails.
  const bool hex = s.size() > 2 && s[0] == '0' && Lower(s[1]) == 'x';
  auto is_digit = hex ? IsHexDigit : IsDigit;
  size_t i = 0;
  if (hex) {
    clean += "0x";
    i = 2;
  }

  // An underscore must follow a digit (or the 0x prefix) and be followed
  // by one.
  enum { kOther, kDigit, kUnderscore } prev = hex ? kDigit : kOther;
  // Stays false for "." or "0x.p1", which have a point but no digit to give a value.
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (is_digit(c)) {
      digits = true;
      prev = kDigit;
      clean += c;
    } else if (c == '_') {
      if (prev != kDigit) return SyntaxError(text);
      prev = kUnderscore;
    } else if (c == '.') {
      if (point || prev == kUnderscore) return SyntaxError(text);
      point = true;
      // A point is not a digit, so "1._5" fails at its underscore.
      prev = kOther;
      clean += c;
    } else {
      // Stops at the exponent letter or at the first foreign character; the checks below tell
      // which. In "0x1e5" the e is a hexadecimal digit, so the loop reaches the end and the
      // missing p is the error.
      break;
    }
  }
  if (!digits || prev == kUnderscore) return SyntaxError(text);

  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    clean += exp_char;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    // A digit must come right after the optional sign, which refuses "1e+" and "1e_5". It also
    // means the loop below sets prev afresh, whatever the mantissa left in it.
    if (i >= s.size() || !IsDigit(s[i])) return SyntaxError(text);
    // The exponent's digits are decimal even for a hexadecimal number. "1e1_0" reaches strtod_l as
    // "1e10".
    for (; i < s.size(); ++i) {
      if (IsDigit(s[i])) {
        prev = kDigit;
        clean += s[i];
      } else if (s[i] == '_' && prev == kDigit) {
        prev = kUnderscore;
      } else {
        break;
      }
    }
    if (prev == kUnderscore) return SyntaxError(text);
  } else if (hex) {
    return SyntaxError(text);  // a hexadecimal number needs its p exponent
  }
  // Anything left over fails the whole text: "58.50 " stops at index 5 of 6.
  if (i != s.size()) return SyntaxError(text);

  char* end = nullptr;
  // Overflow shows as an infinite result. errno is not used, since it may be set for an underflow
  // too, which is accepted.
  const double v = strtod_l(clean.c_str(), &end, CLocale());
  if (end != clean.c_str() + clean.size()) return SyntaxError(text);
  // Only overflow is an error: an underflow gives the nearest value, 0 or
  // a subnormal.
  if (std::isinf(v)) return RangeError(text);
  return v;
}

base::Result<base::History> Scrape(const base::Context& /*ctx*/, browser::Page& page,
                                   const base::Logger& log) {
  const base::Logger l = log.With({{"scrapper", "bpd"}});

  if (base::Status st = page.Goto(uri(), tout); !st.ok()) {
    l.Error("could not get info", {{"error", st}});
    return st;
  }

  // The waits give the rate box time to appear; the value reads below
  // report what is really missing.
  browser::Locator container = page.Locate("div.tasa.tasa_dolar");
  (void)container.WaitFor();
  browser::Locator compraInput = page.Locate("input#compra_peso_dolar");
  (void)compraInput.WaitFor({.timeout_ms = tout, .state = "visible"});
  browser::Locator ventaInput = page.Locate("input#venta_peso_dolar");
  (void)ventaInput.WaitFor();

  // Both texts are read before either is parsed, so a sell field that can't be read is reported
  // ahead of a malformed buy value.
  base::Result<std::string> compraSTR = compraInput.InputValue();
  if (!compraSTR.ok()) {
    l.Error("compra value", {{"err", compraSTR.status}});
    return compraSTR.status;
  }
  base::Result<std::string> ventaSTR = ventaInput.InputValue();
  if (!ventaSTR.ok()) {
    l.Error("venta value", {{"err", ventaSTR.status}});
    return ventaSTR.status;
  }

  base::History inst;
  inst.Name = "banco popular";
  inst.Parser = "bpd";
  inst.Parsed = base::Time::Now();

  base::Result<double> compra = ParseNumber(compraSTR.value);
  if (!compra.ok()) {
    l.Error("parsing value", {{"where", "compra"}, {"err", compra.status}});
    return compra.status;
  }
  base::Result<double> venta = ParseNumber(ventaSTR.value);
  if (!venta.ok()) {
    l.Error("parsing value", {{"where", "venta"}, {"err", venta.status}});
    return venta.status;
  }
  inst.Compra = compra.value;
  inst.Venta = venta.value;

  // A zero on either side means no rate was read. NaN differs from 0, so it passes here.
  if (inst.Compra != 0 && inst.Venta != 0) return inst;
  return base::Status::Error("bpd: institution not parsed");
}

// Scrape never touches the store: dbi goes to the helper only. The lambda holds ctx and log by
// reference, so both must outlive its calls.
base::Status ExecParser(const base::Context& ctx, db::DB* dbi, browser::Browser& browser,
                        const base::Logger& log) {
  return helpers::ReadAndInspect(browser, log, dbi, [&](browser::Page& page) {
    return Scrape(ctx, page, log);
  });
}

}  // namespace bpd
