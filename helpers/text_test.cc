/*
 * Checks the text helpers case by case against tables of inputs and expected results. The
 * Normalize cases also run under CaptureFd, which diverts a file descriptor to a temporary file,
 * so that the conversion message is compared byte for byte and standard output is shown to stay
 * empty. The accent and lower-case tables compare only the returned text, invalid UTF-8 included.
 */
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "helpers/text.h"

namespace helpers {
namespace {

// What `fn` writes to file descriptor `fd` while it runs.
template <typename Fn>
std::string CaptureFd(int fd, Fn fn) {
  // Text already buffered by stdio must leave before the descriptor is switched, or it would be
  // counted as output of `fn`.
  std::fflush(nullptr);
  FILE* tmp = std::tmpfile();
  const int saved = dup(fd);
  dup2(fileno(tmp), fd);
  fn();
  // What `fn` left in stdio buffers has to reach the temporary file before `fd` points back to its
  // old target.
  std::fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  std::string out;
  // The duplicated descriptor shares its file offset with `tmp`, so after the writes reading would
  // otherwise start at the end.
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Normalize, Cases) {
  const std::string digits400(400, '7');
  // This is 1e-401, far below the smallest positive double (about 4.9e-324), while 400 sevens lie
  // far above the largest (about 1.8e308).
  const std::string tiny = "0." + std::string(400, '0') + "1";
  struct Case {
    std::string in;
    double want;
    std::string err;  // what goes to standard error
  } cases[] = {
      {"58.50", 58.5, ""},
      {"RD$ 58.50", 58.5, ""},
      {" 58.50 ", 58.5, ""},
      {"58,50", 5850, ""},
      {"1,234.56", 1234.56, ""},
      {"-1.5", 1.5, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"US$\u00a059.15\u00a0", 59.15, ""},
      {"59\xff.1\xc3" "5", 59.15, ""},  // invalid bytes dropped
      {"1e5", 15, ""},
      {"", 0, ""},
      {"N/A", 0, ""},
      {"\xe2\x80\xa6", 0, ""},  // an ellipsis is no full stop
      {".", 0, "parsing \".\": invalid syntax\n"},
      {"1.2.3", 0, "parsing \"1.2.3\": invalid syntax\n"},
      {"\u00bd", 0, "parsing \"\u00bd\": invalid syntax\n"},
      {"58\u00b2", 0, "parsing \"58\u00b2\": invalid syntax\n"},
      {"\u0663.5", 0, "parsing \"\u0663.5\": invalid syntax\n"},  // Arabic-Indic 3
      {"\u2163", 0, "parsing \"\u2163\": invalid syntax\n"},      // Roman IV (Nl)
      {digits400, kInf, "parsing \"" + digits400 + "\": value out of range\n"},
      {tiny, 0, ""},  // rounds to zero; not an overflow
  };
  for (const Case& c : cases) {
    // No case expects -1, so a result that was never assigned cannot pass for a 0.
    double got = -1;
    std::string out;
    // The captures nest because each diverts one descriptor; the expectations stay outside, so
    // their failure reports are not swallowed.
    const std::string err = CaptureFd(STDERR_FILENO, [&] {
      out = CaptureFd(STDOUT_FILENO, [&] { got = Normalize(c.in); });
    });
    EXPECT_EQ(got, c.want) << c.in;
    // Negative zero compares equal to 0, so only the sign bit tells them apart.
    EXPECT_FALSE(std::signbit(got)) << c.in;
    EXPECT_EQ(err, c.err) << c.in;
    EXPECT_EQ(out, "") << c.in;
  }
}

TEST(RemoveAccent, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Asociación Cibao", "Asociacion Cibao"},
      {"ñandú", "nandu"},
      {"Ç", "C"},
      {"e\u0301", "e"},
      {"\u0301a", "a"},  // a mark standing on its own
      {"Vi\u1ec7t", "Viet"},  // two marks on one letter
      {"", ""},
      {"øre", "øre"},
      {"straße", "straße"},
      {"æ x\u00b2 \ufb01", "æ x\u00b2 \ufb01"},  // compatibility forms stay
      {"\u00b4\u02dc", "\u00b4\u02dc"},          // spacing accents stay
      {"\ud55c", "\ud55c"},                      // Hangul recomposes
      {"a\xff" "b\xe2\x82", "a\ufffd" "b\ufffd\ufffd"},
  };
  for (const Case& c : cases) EXPECT_EQ(RemoveAccent(c.in), c.want) << c.in;
}

TEST(ToLower, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"BANCO Popular", "banco popular"},
      {"ÁÉÍ ÑÇ", "áéí ñç"},
      {"ΣΑΣ", "σασ"},  // simple mapping: no final sigma
      {"\u0130", "i"},
      {"\u1e9e", "ß"},
      {"ß", "ß"},
      {"a\xff" "B\xc3", "a\ufffd" "b\ufffd"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace helpers
