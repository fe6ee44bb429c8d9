// The Banco Popular reader through the real crawler: real browsers on a
// loopback page, a real SQLite file and a real nats-server.
#include <string>

#include <gtest/gtest.h>

#include "testutil/e2e.h"
#include "testutil/readers.h"

namespace {

using testutil::Crawl;
using testutil::LinesWithMsg;
using testutil::Reading;

const Reading kSample = {"banco popular", "bpd", 58.5, 59.1};

// The sample page with the buy and sell input values replaced.
std::string WithValues(const std::string& compra, const std::string& venta) {
  std::string page = testutil::SamplePage("bpd");
  page = testutil::Replaced(page, "value=\"58.50\"", "value=\"" + compra + "\"");
  return testutil::Replaced(page, "value=\"59.10\"", "value=\"" + venta + "\"");
}

// A thousands separator fails the strict parse; the retry on Firefox reads
// the real page.
TEST(BpdCrawl, CommaInBuyValueFailsThenFirefoxReads) {
  Crawl c;
  testutil::ServeFirstThen(c.pages(), "/bpd.html", WithValues("58,50", "59.10"),
                           testutil::SamplePage("bpd"));
  auto r = c.Run("bpd", {{"BPD", c.url("/bpd.html")}});
  EXPECT_EQ(testutil::ExpectRetrySucceeded(r, "bpd"), R"(parsing "58,50": invalid syntax)");
  EXPECT_NE(
      r.out.find(
          R"("level":"ERROR","msg":"parsing value","scrapper":"bpd","where":"compra","err":"parsing \"58,50\": invalid syntax"})"),
      std::string::npos)
      << r.out;
  testutil::ExpectAddedOnce(c, kSample);
}

TEST(BpdCrawl, RefusedAddressFailsBothAttempts) {
  Crawl c;
  auto r = c.Run("bpd", {{"BPD", "http://127.0.0.1:1/"}});
  auto errors = testutil::ExpectBothAttemptsFailed(c, r, "bpd");
  auto nav = LinesWithMsg(r, "could not get info");
  ASSERT_EQ(nav.size(), 2u) << r.out;
  EXPECT_EQ(nav[0]["error"], errors[0]);
  EXPECT_EQ(nav[1]["error"], errors[1]);
  EXPECT_NE(r.out.find(R"("level":"ERROR","msg":"could not get info","scrapper":"bpd","error":")"),
            std::string::npos);
}

// Values that fail both attempts: nothing is stored or announced.
struct BadValues {
  const char* test_name;
  std::string compra, venta;
  std::string where;  // the figure named by "parsing value"; "" for none
  std::string error;      // the run's error text, exactly
  std::string error_has;  // or only a part of it
};

void PrintTo(const BadValues& v, std::ostream* os) { *os << v.test_name; }

class BpdBadValues : public ::testing::TestWithParam<BadValues> {};

TEST_P(BpdBadValues, FailBothAttempts) {
  const BadValues& p = GetParam();
  Crawl c;
  testutil::Serve(c.pages(), "/bpd.html", WithValues(p.compra, p.venta));
  auto r = c.Run("bpd", {{"BPD", c.url("/bpd.html")}});
  auto errors = testutil::ExpectBothAttemptsFailed(c, r, "bpd");
  ASSERT_EQ(errors.size(), 2u);
  for (const std::string& err : errors) {  // each attempt failed the same way
    if (!p.error.empty()) {
      EXPECT_EQ(err, p.error);
    }
    EXPECT_NE(err.find(p.error_has), std::string::npos) << err;
  }

  auto parsing = LinesWithMsg(r, "parsing value");
  if (p.where.empty()) {
    EXPECT_TRUE(parsing.empty()) << r.out;
  } else {
    ASSERT_EQ(parsing.size(), 2u) << r.out;
    for (nlohmann::json j : parsing) {  // a copy: a missing key reads as null
      EXPECT_EQ(j["scrapper"], "bpd");
      EXPECT_EQ(j["where"], p.where);
      EXPECT_EQ(j["err"], errors[1]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, BpdBadValues,
    ::testing::Values(
        BadValues{"BlankBeforeBuy", " 58.50", "59.10", "compra", R"(parsing " 58.50": invalid syntax)", ""},
        BadValues{"EmptySell", "58.50", "", "venta", R"(parsing "": invalid syntax)", ""},
        // The buy value is parsed first: only its failure is logged.
        BadValues{"BothBad", "RD$58.50", "59,10", "compra", R"(parsing "RD$58.50": invalid syntax)", ""},
        BadValues{"ZeroBuy", "0.00", "59.10", "", "bpd: institution not parsed", ""},
        BadValues{"ZeroSell", "58.50", "0", "", "bpd: institution not parsed", ""},
        BadValues{"TooLarge", "58.50", "1e400", "venta", R"(parsing "1e400": value out of range)", ""},
        // "nan" parses, but the store refuses a figure that is not a number.
        BadValues{"NaNBuy", "nan", "59.10", "", "", "&{banco popular NaN 59.1 bpd "}),
    [](const ::testing::TestParamInfo<BadValues>& info) { return info.param.test_name; });

}  // namespace
