#include "base/json.h"
#include "base/text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace base {
namespace {

// The last argument is in nanoseconds, so 100000000 is a tenth of a second.
Time At(int64_t y, int mo, int d, int h, int mi, int s, int32_t ns) {
  return Time::FromCivilUTC({y, mo, d, h, mi, s, ns});
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so do
// not compile in a function that returns one.
std::string Encode(const History& h, Escape mode = Escape::kMessage) {
  std::string out;
  Status st = AppendHistoryJSON(&out, h, mode);
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

TEST(HistoryJSON, FieldsLeftOutAndKept) {
  // A default record has the year 1 as its time, and that is still written. Figures of -0.0 are
  // left out just like 0, and a fraction of 100000000 ns is cut to ".1".
  struct Case {
    History h;
    std::string want;
  } cases[] = {
      {{}, R"({"name":"","parsed":"0001-01-01T00:00:00Z"})"},
      {{"banesco", 0, 59.4, "", At(2024, 2, 8, 23, 8, 26, 0)},
       R"({"name":"banesco","venta":59.4,"parsed":"2024-02-08T23:08:26Z"})"},
      {{"x", -0.0, -0.0, "bnc", At(2024, 2, 8, 23, 8, 26, 100000000)},
       R"({"name":"x","parser":"bnc","parsed":"2024-02-08T23:08:26.1Z"})"},
      {{"a&b <c>", 1, 2, "p", At(2024, 1, 1, 0, 0, 0, 0)},
       R"({"name":"a\u0026b \u003cc\u003e","compra":1,"venta":2,"parser":"p","parsed":"2024-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.h), c.want);
  // Log lines keep < > & as they are.
  EXPECT_EQ(Encode(cases[3].h, Escape::kLog),
            R"({"name":"a&b <c>","compra":1,"venta":2,"parser":"p","parsed":"2024-01-01T00:00:00Z"})");
}

TEST(HistoryJSON, EncodingFailures) {
  // Each bad value is tried in both places, because a bad sell figure is met only after the buy
  // figure has been encoded. The text "keep" shows that nothing of that partial record gets out.
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    std::string out = "keep";
    EXPECT_FALSE(AppendHistoryJSON(&out, {"n", v, 1, "p", {}}, Escape::kMessage).ok());
    EXPECT_FALSE(AppendHistoryJSON(&out, {"n", 1, v, "p", {}}, Escape::kMessage).ok());
    EXPECT_EQ(out, "keep");
  }
  std::string out;
  // The year 10000 is the first with five digits and is refused; the last second of 9999 still
  // passes.
  EXPECT_FALSE(AppendHistoryJSON(&out, {"n", 1, 1, "p", At(10000, 1, 1, 0, 0, 0, 0)},
                                 Escape::kMessage)
                   .ok());
  EXPECT_TRUE(AppendHistoryJSON(&out, {"n", 1, 1, "p", At(9999, 12, 31, 23, 59, 59, 0)},
                                Escape::kMessage)
                  .ok());
}

// The literal "a\xff" "b\xc3" is split because a hex escape takes in every hex digit after it, and
// b is one. Its final C3 would start a two-byte sequence, but the text ends there, so it counts as
// invalid.
TEST(JSONString, Escapes) {
  struct Case {
    std::string in, message, log;
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\"",
       R"("\u0000\u0001\u001f)" "\x7f\""},
      {"<>&", R"("\u003c\u003e\u0026")", R"("<>&")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")", R"("a\ufffdb\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},        // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"ñandú €𝄞", "\"ñandú €𝄞\"", "\"ñandú €𝄞\""},
  };
  // Both modes run on the same input; only the row with < > & expects different texts.
  for (const Case& c : cases) {
    std::string m, l;
    AppendJSONString(&m, c.in, Escape::kMessage);
    AppendJSONString(&l, c.in, Escape::kLog);
    EXPECT_EQ(m, c.message);
    EXPECT_EQ(l, c.log);
  }
}

// The pairs 0.000001 and 1e-7, and 1e20 and 1e21, stand on either side of the two changes of
// notation. The sum 0.1 + 0.2 needs all 17 digits to read back the same. Zero keeps its sign here,
// although a record would leave it out.
TEST(JSONNumber, ShortestForms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {58.5, "58.5"},        {60, "60"},           {0.000001, "0.000001"},
      {1e-7, "1e-7"},        {1.5e21, "1.5e+21"},  {1e21, "1e+21"},
      {-0.0, "-0"},          {0, "0"},             {59.1, "59.1"},
      {1e20, "100000000000000000000"},             {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},          {1.234e-10, "1.234e-10"},
      {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-58.6012, "-58.6012"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJSONNumber(&out, c.v).ok());
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// Trailing zeros of the fraction are dropped: 123456700 ns prints as .1234567, and a whole second
// prints no fraction. Here 999999 is still plain while 1.5e6 takes an exponent.
TEST(Printed, RecordAndFloats) {
  History h{"asociacion popular de ahorros y prestamos", 0, 58.5, "apap",
            At(2024, 2, 8, 23, 8, 26, 123456700)};
  EXPECT_EQ(PrintHistory(h),
            "&{asociacion popular de ahorros y prestamos 0 58.5 apap "
            "2024-02-08 23:08:26.1234567 +0000 UTC}");
  h.Parsed = At(2024, 2, 8, 23, 8, 26, 0);
  EXPECT_EQ(PrintHistory(h),
            "&{asociacion popular de ahorros y prestamos 0 58.5 apap "
            "2024-02-08 23:08:26 +0000 UTC}");
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"},           {59.15, "59.15"},   {1.5e6, "1.5e+06"},
               {999999, "999999"}, {5e-5, "5e-05"},    {0.0001, "0.0001"},
               {std::nan(""), "NaN"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}};
  for (const Case& c : cases) EXPECT_EQ(PrintFloat(c.v), c.want);
}

// The stray byte 0xFF comes out as \xff, while ñ, a valid two-byte sequence, passes through
// unescaped.
TEST(Quote, GoStyle) {
  EXPECT_EQ(Quote("foo"), "\"foo\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(Quote("\x01\xff"), R"("\x01\xff")");
  EXPECT_EQ(Quote("ñ"), "\"ñ\"");
}

}  // namespace
// The sequences the JSON writer and the report's HTML keep, and the bytes
// they replace.
TEST(Utf8Sequence, ValidFormsOnly) {
  struct Case {
    std::string bytes;
    size_t length;
    uint32_t rune;
  };
  const Case cases[] = {
      {"a", 1, 'a'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x80\xA8", 3, 0x2028},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x80", 0, 0},          // cut short
      {"\x80", 0, 0},              // a continuation byte alone
  };
  for (const Case& c : cases) {
    uint32_t rune = 0;
    EXPECT_EQ(base::Utf8Sequence(c.bytes, 0, &rune), c.length) << c.bytes;
    if (c.length) {
      EXPECT_EQ(rune, c.rune) << c.bytes;
    }
  }
  EXPECT_EQ(base::Utf8Sequence("x\xC3\xA9", 1), 2u);
}

}  // namespace base
