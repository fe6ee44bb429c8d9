// The Banesco reader through the real crawler: real browsers on a loopback
// page, a real SQLite file and a real nats-server.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "testutil/e2e.h"
#include "testutil/readers.h"

namespace {

using testutil::Crawl;
using testutil::LinesWithMsg;
using testutil::Reading;

const Reading kSample = {"banesco", "bnc", 58.3, 59.4};

std::string Sample() { return testutil::SamplePage("bnc"); }
std::string Variant(const std::string& from, const std::string& to) {
  return testutil::Replaced(Sample(), from, to);
}

// An empty buy input fails the attempt with the record printed in the
// error; the retry on Firefox reads the real page.
TEST(BncCrawl, EmptyBuyInputFailsThenFirefoxReads) {
  Crawl c;
  testutil::ServeFirstThen(c.pages(), "/bnc.html", Variant("value=\"58.30\"", "value=\"\""),
                           Sample());
  auto r = c.Run("bnc", {{"BNC", c.url("/bnc.html")}});
  const std::string err = testutil::ExpectRetrySucceeded(r, "bnc");
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(bnc: institution not parsed: &\{banesco 0 59\.4 bnc )" +
                                               std::string(testutil::kPrintedUTC) + R"(\})")))
      << err;
  testutil::ExpectNoReaderLines(r);
  testutil::ExpectAddedOnce(c, kSample);
}

TEST(BncCrawl, RefusedAddressFailsBothAttempts) {
  Crawl c;
  auto r = c.Run("bnc", {{"BNC", "http://127.0.0.1:1/"}});
  auto errors = testutil::ExpectBothAttemptsFailed(c, r, "bnc");
  auto nav = LinesWithMsg(r, "could not get info");
  ASSERT_EQ(nav.size(), 2u) << r.out;
  EXPECT_EQ(nav[0]["error"], errors[0]);
  EXPECT_EQ(nav[1]["error"], errors[1]);
  EXPECT_NE(r.out.find(R"("level":"ERROR","msg":"could not get info","scrapper":"bnc","error":")"),
            std::string::npos);
}

// Without the calculator the wait runs out silently and then the buy value
// read fails; the sell value is not read.
TEST(BncCrawl, MissingCalculatorFailsThenFirefoxReads) {
  Crawl c;
  testutil::ServeFirstThen(
      c.pages(), "/bnc.html",
      "<!DOCTYPE html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>Banesco</title></head>"
      "<body><p>La calculadora de divisas no está disponible en este momento.</p></body></html>",
      Sample());
  auto r = c.Run("bnc", {{"BNC", c.url("/bnc.html")}});
  const std::string err = testutil::ExpectRetrySucceeded(r, "bnc");
  auto failed = LinesWithMsg(r, "could not get compra str");
  ASSERT_EQ(failed.size(), 1u) << r.out;
  EXPECT_EQ(failed[0]["scrapper"], "bnc");
  EXPECT_EQ(failed[0]["err"], err);
  EXPECT_TRUE(LinesWithMsg(r, "could not get venta string").empty());
  testutil::ExpectAddedOnce(c, kSample);
}

}  // namespace
