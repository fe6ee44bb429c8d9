/*
 * Runs ParseNumber on tables of text, with no browser: accepted numbers and their exact doubles,
 * the spellings of NaN, and texts refused for their syntax or their size. Refused texts are
 * checked by their full message, which keeps the two kinds of failure apart.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "bpd/bpd.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Good {
  std::string text;
  double want;
};

TEST(ParseNumber, Numbers) {
  // Worked by hand: "0xA_Bp0" is 10 * 16 + 11 = 171, and "0X1.8P1" is 1.5 * 2 = 3.
  const Good cases[] = {
      {"58.50", 58.5},
      {"+58.5", 58.5},
      {"-58.5", -58.5},
      {"0", 0},
      {"0.00", 0},
      {".5", 0.5},
      {"5.", 5},
      {"5.85e1", 58.5},
      {"585E-1", 58.5},
      {"5.85e+1", 58.5},
      {"1.e2", 100},
      {"1e1_0", 1e10},
      {"1_000.5", 1000.5},
      {"0_1", 1},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"-0x.8p1", -1},
      {"0x_1p0", 1},
      {"0xA_Bp0", 171},
      {"0x1.fffffffffffffp1023", std::numeric_limits<double>::max()},
      {"inf", kInf},
      {"+Inf", kInf},
      {"-INFINITY", -kInf},
      {"iNfInItY", kInf},
      {"1e-400", 0},  // underflow is no error
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      // Halfway between 1 and the next double: ties go to the even one.
      {"1.00000000000000011102230246251565404236316680908203125", 1},
      {"1.00000000000000033306690738754696212708950042724609375", 1.0000000000000004},
      {"0.1", 0.1},
  };
  for (const Good& c : cases) {
    base::Result<double> r = bpd::ParseNumber(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.status.message();
    // Exact on purpose: the halfway cases differ from their neighbours only in the last bit, which
    // a tolerance would hide.
    EXPECT_EQ(r.value, c.want) << c.text;
    // Zero equals negative zero, so the comparison above can't see a wrong sign on a zero.
    EXPECT_EQ(std::signbit(r.value), std::signbit(c.want)) << c.text;
  }
}

// NaN is unequal even to itself, so it can't stand in the table of wanted values.
TEST(ParseNumber, NaNInAnyCaseWithoutSign) {
  for (const char* text : {"nan", "NaN", "NAN", "nAn"}) {
    base::Result<double> r = bpd::ParseNumber(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_TRUE(std::isnan(r.value)) << text;
  }
}

TEST(ParseNumber, SyntaxErrors) {
  const char* cases[] = {
      "", " ", "58,50", "1,000.50", " 58.50", "58.50 ", "58.50\n", "RD$58", "US$ 58.5",
      "58.5.1", "..5", ".", "+", "-", "+-1", "e5", "1e", "1e+", "1e_5", "1e5_", "1ee5",
      "0x1", "0x1.8", "0x", "0xp1", "0x.p1", "0x1e5", "0x1p", "0x1.8e1",
      "1__0", "_1", "1_", "1_.5", "1._5", "1_e5", "0x__1p0", "0x1_p0",
      "+nan", "-nan", "nana", "infinit", "infi", "infinityy", "in", "+-inf",
      "58.5d", "0b101", "1/2", "٥٨.٥",
  };
  for (const char* text : cases) {
    base::Result<double> r = bpd::ParseNumber(text);
    EXPECT_FALSE(r.ok()) << "accepted " << text;
    // Quote builds the expected text because some cases, such as the one ending in a newline, may
    // need escaping.
    EXPECT_EQ(r.status.message(), "parsing " + base::Quote(text) + ": invalid syntax");
  }
}

// The largest double lies just below 2^1024, so "0x1p1024" is the first power of two out of range.
// The last decimal is nearly that maximum but rounds up past it.
TEST(ParseNumber, RangeErrors) {
  for (const char* text : {"1e400", "-1e400", "0x1p1024", "1.7976931348623159e308"}) {
    base::Result<double> r = bpd::ParseNumber(text);
    EXPECT_FALSE(r.ok()) << "accepted " << text;
    EXPECT_EQ(r.status.message(), "parsing \"" + std::string(text) + "\": value out of range");
  }
}

// Spelled out instead of built with Quote, so that the escaping itself is checked: the tab and the
// inner quotes must arrive escaped.
TEST(ParseNumber, ErrorQuotesTheText) {
  base::Result<double> r = bpd::ParseNumber("58\t\"x\"");
  EXPECT_EQ(r.status.message(), "parsing \"58\\t\\\"x\\\"\": invalid syntax");
}

}  // namespace
