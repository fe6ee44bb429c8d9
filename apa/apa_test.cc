// The APAP reader through the real crawler: real browsers on a loopback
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

const Reading kSample = {"asociacion popular de ahorros y prestamos", "apap", 58.5, 59.1};

std::string Sample() { return testutil::SamplePage("apa"); }
std::string Variant(const std::string& from, const std::string& to) {
  return testutil::Replaced(Sample(), from, to);
}

// A buy figure without digits fails the attempt with the record printed in
// the error; the retry on Firefox reads the real page.
TEST(ApaCrawl, ZeroBuyFigureFailsThenFirefoxReads) {
  Crawl c;
  testutil::ServeFirstThen(c.pages(), "/apa.html", Variant("RD$ 58.50", "RD$ --"), Sample());
  auto r = c.Run("apa", {{"APA", c.url("/apa.html")}});
  const std::string err = testutil::ExpectRetrySucceeded(r, "apa");
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(apa: institution not parsed: &\{asociacion popular de ahorros y prestamos 0 59\.1 apap )" +
                      std::string(testutil::kPrintedUTC) + R"(\})")))
      << err;
  testutil::ExpectOwnLine(r, "parsed", "apap", kSample);  // only the Firefox attempt got that far
  testutil::ExpectAddedOnce(c, kSample);
}

TEST(ApaCrawl, RefusedAddressFailsBothAttempts) {
  Crawl c;
  auto r = c.Run("apa", {{"APA", "http://127.0.0.1:1/"}});
  auto errors = testutil::ExpectBothAttemptsFailed(c, r, "apa");
  auto nav = LinesWithMsg(r, "could not get info");
  ASSERT_EQ(nav.size(), 2u) << r.out;
  EXPECT_EQ(nav[0]["scrapper"], "apap");
  EXPECT_EQ(nav[0]["error"], errors[0]);
  EXPECT_EQ(nav[1]["error"], errors[1]);
  EXPECT_NE(r.out.find(R"("msg":"could not get info","scrapper":"apap","error":")"), std::string::npos);
}

// Neither the wait for the button nor the click is looked at: without the
// button both run out of time silently and the figures are read anyway.
TEST(ApaCrawl, MissingButtonStillReadsFigures) {
  Crawl c;
  testutil::Serve(c.pages(), "/apa.html", Variant("id=\"exchangesRates\"", "id=\"otherButton\""));
  auto r = c.Run("apa", {{"APA", c.url("/apa.html")}});
  testutil::ExpectFirstAttemptSucceeded(r, "apa");
  testutil::ExpectOwnLine(r, "parsed", "apap", kSample);
  testutil::ExpectAddedOnce(c, kSample);
}

TEST(ApaCrawl, MissingBuyElementFailsThenFirefoxReads) {
  Crawl c;
  testutil::ServeFirstThen(c.pages(), "/apa.html",
                           Variant("id=\"currency-buy-USD\"", "id=\"currency-buy-XXX\""), Sample());
  auto r = c.Run("apa", {{"APA", c.url("/apa.html")}});
  const std::string err = testutil::ExpectRetrySucceeded(r, "apa");
  auto failed = LinesWithMsg(r, "could not get compra str");
  ASSERT_EQ(failed.size(), 1u) << r.out;
  EXPECT_EQ(failed[0]["scrapper"], "apap");
  EXPECT_EQ(failed[0]["err"], err);
  EXPECT_TRUE(LinesWithMsg(r, "could not get venta string").empty());
  testutil::ExpectAddedOnce(c, kSample);
}

}  // namespace

// A frame whose name holds a lone UTF-16 surrogate (a third-party frame can
// do it) reaches the crawler as U+FFFD: the first attempt reads as usual.
TEST(ApaCrawl, LoneSurrogateInAFrameNameIsHarmless) {
  Crawl c;
  testutil::Serve(c.pages(), "/apa.html",
                  Variant("</body>",
                          "<script>const f = document.createElement('iframe');"
                          "f.name = 'ads \\uD800'; f.src = 'about:blank';"
                          "document.body.appendChild(f);</script></body>"));
  auto r = c.Run("apa", {{"APA", c.url("/apa.html")}});
  testutil::ExpectFirstAttemptSucceeded(r, "apa");
  testutil::ExpectAddedOnce(c, kSample);
}

// The retry's page shows its figures only to a 412-wide touch phone, as its
// own script finds it: the retry browser's page is one, whether Firefox
// starts from a fresh profile or from the caches an earlier run kept.
TEST(ApaCrawl, RetryBrowserReadsAPageForTouchPhonesOnly) {
  const std::string phone_only = Variant(
      "</body>",
      "<script>const phone = navigator.maxTouchPoints > 0 && 'ontouchstart' in window &&"
      "  matchMedia('(pointer: coarse)').matches && matchMedia('(hover: none)').matches &&"
      "  innerWidth === 412;"
      "if (!phone) for (const id of ['currency-buy-USD', 'currency-sell-USD'])"
      "  document.getElementById(id).remove();</script></body>");
  testutil::TempDir cache;
  for (const char* start : {"no cache", "cache, first run", "cache, next run"}) {
    SCOPED_TRACE(start);
    Crawl c;
    // The first attempt fails at once, on a buy figure without digits.
    testutil::ServeFirstThen(c.pages(), "/apa.html", Variant("RD$ 58.50", "RD$ --"), phone_only);
    testutil::EnvChanges env = {{"APA", c.url("/apa.html")}};
    if (std::string(start) != "no cache") env["BROWSER_CACHE"] = cache.path();
    auto r = c.Run("apa", env);
    testutil::ExpectRetrySucceeded(r, "apa");
    testutil::ExpectAddedOnce(c, kSample);
  }
}
