// The BHD reader through the real crawler: real browsers on a loopback page,
// a real SQLite file and a real nats-server.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "testutil/e2e.h"
#include "testutil/readers.h"

namespace {

using testutil::Crawl;
using testutil::LinesWithMsg;
using testutil::Reading;
using testutil::Replaced;

const Reading kSample = {"banco hipotecario dominicano", "bhd", 58.35, 59.45};

std::string Sample() { return testutil::SamplePage("bhd"); }

// The error text of a record that could not be read.
std::regex NotParsed(const std::string& figures) {
  return std::regex("bhd: institution not parsed: &\\{" + kSample.name + " " + figures +
                    " bhd " + testutil::kPrintedUTC + "\\}");
}

const std::string kBuyBoxEnd = R"(value="58.35" readonly></div></div>)";

// A further box holding `value`, with no text of its own: the group's text
// is its label.
std::string Box(const std::string& value) {
  return R"(<div class="field_item"><div class="field_input"><input type="text" value=")" + value +
         R"("></div></div>)";
}

// The first attempt finds no sell group and fails with the record showing
// the buy figure only; the retry reads the real page on Firefox.
TEST(BhdCrawl, NoSellGroupFailsThenFirefoxReadsThePage) {
  Crawl c;
  const std::string page = Sample();
  const size_t from = page.find(R"(<div class="field_group"><label class="field_label">Vendemos)");
  ASSERT_NE(from, std::string::npos);
  std::string no_sell = page;
  no_sell.erase(from, page.find('\n', from) - from);
  testutil::ServeFirstThen(c.pages(), "/bhd/flaky.html", no_sell, page);

  auto r = c.Run("bhd", {{"BHD", c.url("/bhd/flaky.html")}});
  const std::string first = testutil::ExpectRetrySucceeded(r, "bhd");
  EXPECT_TRUE(std::regex_match(first, NotParsed("58.35 0"))) << first;
  // No line of the reader's own for this failure.
  EXPECT_EQ(r.out.find("\"scrapper\""), std::string::npos) << r.out;
  testutil::ExpectAddedOnce(c, kSample);
}

// In a buy group the last usable box wins and a box holding 1 is passed
// over; groups whose text differs from the label in case or blanks are not
// buy groups at all.
TEST(BhdCrawl, LastUsableBoxOfTheExactLabelWins) {
  Crawl c;
  const std::string decoys =
      R"(<div class="field_group"><label>compramos</label><div><div><span>US$</span><span>RD$</span><div><input value="99.00"></div></div></div></div>)"
      R"(<div class="field_group"><label>Compramos </label><div><div><span>US$</span><span>RD$</span><div><input value="98.00"></div></div></div></div>)";
  std::string page = Replaced(Sample(), kBuyBoxEnd, kBuyBoxEnd + Box("1") + Box("58.40"));
  page = Replaced(page, "</form>", decoys + "</form>");
  testutil::Serve(c.pages(), "/bhd/boxes.html", page);

  auto r = c.Run("bhd", {{"BHD", c.url("/bhd/boxes.html")}});
  testutil::ExpectFirstAttemptSucceeded(r, "bhd");
  testutil::ExpectAddedOnce(c, {kSample.name, "bhd", 58.4, 59.45});
}

// A later box without digits overwrites the buy figure with zero: both
// attempts fail with the record printed, and nothing is stored.
TEST(BhdCrawl, LaterBoxWithoutDigitsFailsBothAttempts) {
  Crawl c;
  testutil::Serve(c.pages(), "/bhd/nd.html", Replaced(Sample(), kBuyBoxEnd, kBuyBoxEnd + Box("N/D")));
  auto r = c.Run("bhd", {{"BHD", c.url("/bhd/nd.html")}});
  auto errors = testutil::ExpectBothAttemptsFailed(c, r, "bhd");
  ASSERT_EQ(errors.size(), 2u);
  for (const std::string& e : errors) EXPECT_TRUE(std::regex_match(e, NotParsed("0 59.45"))) << e;
}

TEST(BhdCrawl, NavigationErrorIsLoggedByTheReader) {
  Crawl c;
  auto r = c.Run("bhd", {{"BHD", "http://127.0.0.1:1/"}});
  auto errors = testutil::ExpectBothAttemptsFailed(c, r, "bhd");
  auto lines = LinesWithMsg(r, "could not get info");
  ASSERT_EQ(lines.size(), 2u) << r.out;  // one per browser
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["level"], "ERROR");
    EXPECT_EQ(lines[i]["scrapper"], "bhd");
    EXPECT_EQ(lines[i]["error"], errors[i]);
  }
}

}  // namespace

// The field groups are in the page from the start, hidden and empty, and
// filled and shown 1.5 s after load: the wait for them waits that long,
// however many groups match, and the figures are read on the first attempt.
TEST(BhdCrawl, GroupsShownLateAreRead) {
  Crawl c;
  std::string page = std::regex_replace(Sample(), std::regex(" value=\""), " data-v=\"");
  page = Replaced(page, "<form class=\"exchange_rates\" action=\"#\">",
                  "<form class=\"exchange_rates\" action=\"#\" style=\"display:none\">");
  page = Replaced(page, "</body>",
                  "<script>setTimeout(() => {"
                  "  for (const i of document.querySelectorAll('input[data-v]')) i.value = i.dataset.v;"
                  "  document.querySelector('form.exchange_rates').style.display = '';"
                  "}, 1500);</script></body>");
  testutil::Serve(c.pages(), "/bhd/late.html", page);
  auto r = c.Run("bhd", {{"BHD", c.url("/bhd/late.html")}});
  testutil::ExpectFirstAttemptSucceeded(r, "bhd");
  testutil::ExpectAddedOnce(c, kSample);
}
