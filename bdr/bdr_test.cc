// The Banreservas reader (task "brd") through the real crawler: real
// browsers on a loopback page, a real SQLite file and a real nats-server.
#include <string>

#include <gtest/gtest.h>

#include "testutil/e2e.h"
#include "testutil/readers.h"

namespace {

using testutil::Crawl;
using testutil::LinesWithMsg;
using testutil::Reading;

const Reading kSample = {"banreservas", "brd", 58.45, 59.2};

std::string Sample() { return testutil::SamplePage("bdr"); }
std::string Variant(const std::string& from, const std::string& to) {
  return testutil::Replaced(Sample(), from, to);
}

TEST(BdrCrawl, ZeroBuyFigureFailsThenFirefoxReads) {
  Crawl c;
  testutil::ServeFirstThen(c.pages(), "/bdr.html", Variant(">58.45<", ">0.00<"), Sample());
  auto r = c.Run("brd", {{"BDR", c.url("/bdr.html")}});
  EXPECT_EQ(testutil::ExpectRetrySucceeded(r, "brd"), "brd: institution not parsed");
  testutil::ExpectNoReaderLines(r);
  testutil::ExpectAddedOnce(c, kSample);
}

TEST(BdrCrawl, RefusedAddressFailsBothAttempts) {
  Crawl c;
  auto r = c.Run("brd", {{"BDR", "http://127.0.0.1:1/"}});
  auto errors = testutil::ExpectBothAttemptsFailed(c, r, "brd");
  auto nav = LinesWithMsg(r, "could not get info");
  ASSERT_EQ(nav.size(), 2u) << r.out;
  EXPECT_EQ(nav[0]["error"], errors[0]);
  EXPECT_EQ(nav[1]["error"], errors[1]);
  // The module's log field reads "bdr" while its task reads "brd".
  EXPECT_NE(r.out.find(R"("level":"ERROR","msg":"could not get info","scrapper":"bdr","error":")"),
            std::string::npos);
}

// Without the currency section the wait gives up silently and the spans
// are read all the same.
TEST(BdrCrawl, MissingSectionStillReadsFigures) {
  Crawl c;
  testutil::Serve(c.pages(), "/bdr.html", Variant("section id=\"divisas\"", "section id=\"monedas\""));
  auto r = c.Run("brd", {{"BDR", c.url("/bdr.html")}});
  testutil::ExpectFirstAttemptSucceeded(r, "brd");
  testutil::ExpectNoReaderLines(r);
  testutil::ExpectAddedOnce(c, kSample);
}

}  // namespace
