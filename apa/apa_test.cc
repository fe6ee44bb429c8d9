// The APAP reader through the real crawler, where the retry browser
// matters: real browsers on a loopback page, a real SQLite file and a real
// nats-server. What it reads is tested in process (apa_read_test.cc).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testutil/e2e.h"
#include "testutil/readers.h"

namespace {

using testutil::Crawl;
using testutil::Reading;

const Reading kSample = {"asociacion popular de ahorros y prestamos", "apap", 58.5, 59.1};

std::string Sample() { return testutil::SamplePage("apa"); }
std::string Variant(const std::string& from, const std::string& to) {
  return testutil::Replaced(Sample(), from, to);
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

// A site that takes 20 s to answer is read by whichever engine reads it:
// Chromium on the first attempt, Firefox on the retry. Firefox in the
// browsers' private network once gave such a page up after about 7 s.
TEST(ApaCrawl, PageThatAnswersAfterTwentySecondsReadsOnEachEngine) {
  struct Case {
    const char* engine;
    bool retried;  // the first attempt gets a page without figures, at once
  };
  for (const Case& c : {Case{"chromium", false}, Case{"firefox", true}}) {
    SCOPED_TRACE(c.engine);
    Crawl crawl;
    auto n = std::make_shared<std::atomic<int>>(0);
    crawl.pages().Handle("/apa.html", [n, retried = c.retried](const testutil::HttpServer::Request&) {
      testutil::HttpServer::Response res;
      if (retried && n->fetch_add(1) == 0) {
        res.body = Variant("RD$ 58.50", "RD$ --");
        return res;
      }
      std::this_thread::sleep_for(std::chrono::seconds(20));  // the slow site itself
      res.body = Sample();
      return res;
    });
    auto r = crawl.Run("apa", {{"APA", crawl.url("/apa.html")}});
    if (c.retried) {
      testutil::ExpectRetrySucceeded(r, "apa");
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(testutil::LastLine(r)["msg"], "SUCCESS - task executed") << r.out;
    }
    testutil::ExpectAddedOnce(crawl, kSample);
  }
}

}  // namespace
