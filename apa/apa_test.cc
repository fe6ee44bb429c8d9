// The APAP reader through the real crawler, where the retry browser
// matters: real browsers on a loopback page, a real SQLite file and a real
// nats-server. What it reads is tested in process (apa_read_test.cc).
#include <string>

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

}  // namespace
