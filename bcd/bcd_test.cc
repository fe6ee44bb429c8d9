// The central bank reader through the real crawler: real browsers on a
// loopback page, a real SQLite file and a real nats-server.
#include <string>

#include <gtest/gtest.h>

#include "testutil/e2e.h"
#include "testutil/readers.h"

namespace {

using testutil::Crawl;
using testutil::LinesWithMsg;
using testutil::Reading;

const Reading kSample = {"banco central dominicano", "bcd", 58.6012, 59.1234};

std::string Sample() { return testutil::SamplePage("bcd"); }
std::string Variant(const std::string& from, const std::string& to) {
  return testutil::Replaced(Sample(), from, to);
}

// A zero sell figure fails the attempt with the bare error text; the retry
// on Firefox reads the real page.
TEST(BcdCrawl, ZeroSellFigureFailsThenFirefoxReads) {
  Crawl c;
  testutil::ServeFirstThen(c.pages(), "/bcd.html", Variant(">59.1234<", ">0.0000<"), Sample());
  auto r = c.Run("bcd", {{"BCD", c.url("/bcd.html")}});
  EXPECT_EQ(testutil::ExpectRetrySucceeded(r, "bcd"),
            "bcd: institution not parsed compra or venta cant be 0");
  testutil::ExpectNoReaderLines(r);
  testutil::ExpectAddedOnce(c, kSample);
}

TEST(BcdCrawl, RefusedAddressFailsBothAttempts) {
  Crawl c;
  auto r = c.Run("bcd", {{"BCD", "http://127.0.0.1:1/"}});
  auto errors = testutil::ExpectBothAttemptsFailed(c, r, "bcd");
  auto nav = LinesWithMsg(r, "could not get info");
  ASSERT_EQ(nav.size(), 2u) << r.out;
  EXPECT_EQ(nav[0]["error"], errors[0]);
  EXPECT_EQ(nav[1]["error"], errors[1]);
  EXPECT_NE(r.out.find(R"("level":"ERROR","msg":"could not get info","scrapper":"bcd","error":")"),
            std::string::npos);
}

TEST(BcdCrawl, MissingSellSpanFailsThenFirefoxReads) {
  Crawl c;
  testutil::ServeFirstThen(c.pages(), "/bcd.html",
                           Variant("id=\"actualSellingValue\"", "id=\"previousSellingValue\""),
                           Sample());
  auto r = c.Run("bcd", {{"BCD", c.url("/bcd.html")}});
  const std::string err = testutil::ExpectRetrySucceeded(r, "bcd");
  auto failed = LinesWithMsg(r, "locating venta");
  ASSERT_EQ(failed.size(), 1u) << r.out;
  EXPECT_EQ(failed[0]["scrapper"], "bcd");
  EXPECT_EQ(failed[0]["err"], err);
  EXPECT_TRUE(LinesWithMsg(r, "locating compra").empty());
  testutil::ExpectAddedOnce(c, kSample);
}

// The wait for the buy figure to show runs out after 90 seconds, silently,
// and the hidden span's text is read all the same.
TEST(BcdCrawl, HiddenBuySpanIsReadAfterTheWait) {
  Crawl c;
  testutil::Serve(c.pages(), "/bcd.html",
                  Variant("id=\"actualPurchaseValue\"", "id=\"actualPurchaseValue\" hidden"));
  auto r = c.Run("bcd", {{"BCD", c.url("/bcd.html")}});
  testutil::ExpectFirstAttemptSucceeded(r, "bcd");
  testutil::ExpectNoReaderLines(r);
  testutil::ExpectAddedOnce(c, kSample);
}

}  // namespace
