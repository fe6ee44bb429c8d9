/*
 * Checks the text and number helpers with tables of input and wanted output, each row compared
 * exactly and its input printed on a mismatch. The tables cover markup and control characters,
 * broken UTF-8 and numbers that are not finite, and the append functions also run on strings that
 * already hold text.
 */
#include "report/html.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace report {
namespace {

TEST(Escape, TextAndAttributesAlike) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"banco popular", "banco popular"},
      {"A&B", "A&amp;B"},
      {"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;"},
      {"say \"hi\" & 'bye'", "say &quot;hi&quot; &amp; &#39;bye&#39;"},
      {"&amp;", "&amp;amp;"},  // already escaped text is still text
      {"Asociación Ñandú 銀行 Банк 🏦", "Asociación Ñandú 銀行 Банк 🏦"},
      {"tab\there\nline\r", "tab\there\nline\r"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"bell\x07 del\x7F", "bell\xEF\xBF\xBD del\xEF\xBF\xBD"},
      // Not UTF-8: a lone continuation byte, a cut sequence, an overlong
      // form, a surrogate and a code point past U+10FFFF.
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82<", "\xEF\xBF\xBD\xEF\xBF\xBD&lt;"},
  };
  // Broken bytes are replaced one by one, so the three-byte surrogate wants three U+FFFD, not one.
  for (const Case& c : cases) {
    EXPECT_EQ(Escape(c.in), c.want) << c.in;
  }
}

TEST(AppendValidUtf8, OnlyBrokenBytesChange) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"A&B <x> \"q\", tab\t\r\n", "A&B <x> \"q\", tab\t\r\n"},
      {"Ñandú 銀行 🏦", "Ñandú 銀行 🏦"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // The leading = shows that the function appends and leaves what was there alone.
    std::string out = "=";
    AppendValidUtf8(&out, c.in);
    EXPECT_EQ(out, "=" + c.want) << c.in;
  }
}

TEST(Escape, AppendsToWhatIsThere) {
  std::string out = "<b>";
  // Only the new text is escaped: the <b> already in `out` must stay markup.
  AppendEscaped(&out, "1 < 2");
  EXPECT_EQ(out, "<b>1 &lt; 2");
}

TEST(FormatFigure, ShortestExactWithTwoDecimals) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {58.5, "58.50"},   {58.45, "58.45"},   {58.4537, "58.4537"}, {60, "60.00"},
      {0, "0.00"},       {-0.25, "-0.25"},   {0.1, "0.10"},        {59.123456789, "59.123456789"},
      {1e-7, "0.0000001"}, {NAN, "-"},       {INFINITY, "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFigure(c.v), c.want) << c.v;
    // Reading the text back must give the very same double, so a rounded figure would fail here.
    // NaN and infinity are written as "-" and have no number to read back.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(FormatFigure(c.v).c_str(), nullptr), c.v);
    }
  }
}

}  // namespace
}  // namespace report
