// The Vimenca reader through the real crawler: real browsers on a loopback
// page, a real SQLite file and a real nats-server.
#include <string>

#include <gtest/gtest.h>

#include "testutil/e2e.h"
#include "testutil/readers.h"

namespace {

using testutil::Crawl;
using testutil::LinesWithMsg;
using testutil::Reading;

const Reading kSample = {"banco vimenca", "vimenca", 58.25, 59.35};

std::string Sample() { return testutil::SamplePage("vimenca"); }
std::string Variant(const std::string& from, const std::string& to) {
  return testutil::Replaced(Sample(), from, to);
}

// This reader does not test its figures: a purchase value without digits
// is stored and announced as zero.
TEST(VimencaCrawl, PurchaseWithoutDigitsIsStoredAsZero) {
  Crawl c;
  testutil::Serve(c.pages(), "/vimenca.html", Variant("RD$ 58.25", "RD$ --"));
  auto r = c.Run("vimenca", {{"VIMENCA", c.url("/vimenca.html")}});
  const Reading zero = {"banco vimenca", "vimenca", 0, 59.35};
  testutil::ExpectFirstAttemptSucceeded(r, "vimenca");
  testutil::ExpectOwnLine(r, "institution", "vimenca", zero);
  for (nlohmann::json j : LinesWithMsg(r, "institution")) {
    EXPECT_FALSE(j["value"].contains("compra")) << j;  // a zero figure is left out
  }
  testutil::ExpectAddedOnce(c, zero);
  for (nlohmann::json m : c.JSONMessages(1)) EXPECT_FALSE(m["data"]["after"].contains("compra")) << m;
}

TEST(VimencaCrawl, RefusedAddressFailsBothAttempts) {
  Crawl c;
  auto r = c.Run("vimenca", {{"VIMENCA", "http://127.0.0.1:1/"}});
  auto errors = testutil::ExpectBothAttemptsFailed(c, r, "vimenca");
  auto nav = LinesWithMsg(r, "could not get info");
  ASSERT_EQ(nav.size(), 2u) << r.out;
  EXPECT_EQ(nav[0]["error"], errors[0]);
  EXPECT_EQ(nav[1]["error"], errors[1]);
  EXPECT_NE(
      r.out.find(R"("level":"ERROR","msg":"could not get info","scrapper":"vimenca","error":")"),
      std::string::npos);
  EXPECT_TRUE(LinesWithMsg(r, "institution").empty());
}

// A first layout block without the sale element: the read runs out of time
// and fails the attempt; the retry on Firefox reads the real page.
TEST(VimencaCrawl, MissingSaleElementFailsThenFirefoxReads) {
  Crawl c;
  testutil::ServeFirstThen(c.pages(), "/vimenca.html",
                           Variant("<span class=\"saleValue\">RD$ 59.35</span>", ""), Sample());
  auto r = c.Run("vimenca", {{"VIMENCA", c.url("/vimenca.html")}});
  const std::string err = testutil::ExpectRetrySucceeded(r, "vimenca");
  auto failed = LinesWithMsg(r, "could not get venta string");
  ASSERT_EQ(failed.size(), 1u) << r.out;
  EXPECT_EQ(failed[0]["scrapper"], "vimenca");
  EXPECT_EQ(failed[0]["err"], err);
  testutil::ExpectOwnLine(r, "institution", "vimenca", kSample);  // from the Firefox attempt only
  testutil::ExpectAddedOnce(c, kSample);
}

// Without the rate table the wait gives up silently and the figures are
// read all the same.
TEST(VimencaCrawl, MissingTableStillReadsFigures) {
  Crawl c;
  testutil::Serve(c.pages(), "/vimenca.html", Variant("class=\"bns--table\"", "class=\"remesas\""));
  auto r = c.Run("vimenca", {{"VIMENCA", c.url("/vimenca.html")}});
  testutil::ExpectFirstAttemptSucceeded(r, "vimenca");
  testutil::ExpectOwnLine(r, "institution", "vimenca", kSample);
  testutil::ExpectAddedOnce(c, kSample);
}

}  // namespace
