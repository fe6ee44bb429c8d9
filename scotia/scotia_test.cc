// The Scotiabank reader through the real crawler: real browsers on a
// loopback page, a real SQLite file and a real nats-server.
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

std::string Sample() { return testutil::SamplePage("scotia"); }

const std::string kOnsiteRow = "<td>Sucursales</td><td>RD$58.20</td><td>RD$59.30</td>";
const std::string kOnlineRow = "<td>Cambio online</td><td>RD$58.40</td><td>RD$59.10</td></tr>";

const Reading kOnline = {"scotiabank cambio online", "scotia", 58.4, 59.1};
const Reading kOnsite = {"scotiabank", "scotia", 58.2, 59.3};

// Both records stored once, online first, and announced in that order.
void ExpectAddedBoth(Crawl& c) {
  EXPECT_EQ(testutil::StoredReadings(c.db_path()), (std::vector<Reading>{kOnline, kOnsite}));
  auto inst = c.Institutions();
  ASSERT_EQ(inst.size(), 2u);
  EXPECT_EQ(inst[0][1], kOnline.name);
  EXPECT_EQ(inst[1][1], kOnsite.name);
  auto msgs = c.JSONMessages(2);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["message"], "add new institution");
  EXPECT_EQ(msgs[1]["message"], "add new institution");
  testutil::ExpectReading(msgs[0]["data"]["after"], kOnline);
  testutil::ExpectReading(msgs[1]["data"]["after"], kOnsite);
}

TEST(ScotiaCrawl, TwoRecordsOnlineFirstThenSameThenChange) {
  Crawl c;
  auto r = c.Run("scotia", {{"SCOTIA", c.url("/scotia/sample.html")}});
  testutil::ExpectFirstAttemptSucceeded(r, "scotia");
  EXPECT_EQ(r.out.find("\"scrapper\""), std::string::npos) << r.out;
  ExpectAddedBoth(c);

  r = c.Run("scotia", {{"SCOTIA", c.url("/scotia/sample.html")}});
  testutil::ExpectFirstAttemptSucceeded(r, "scotia");
  EXPECT_EQ(c.Histories().size(), 2u);
  EXPECT_EQ(c.Messages(0).size(), 2u);

  testutil::Serve(c.pages(), "/scotia/changed.html",
                  Replaced(Sample(), kOnlineRow,
                           "<td>Cambio online</td><td>RD$58.45</td><td>RD$59.10</td></tr>"));
  r = c.Run("scotia", {{"SCOTIA", c.url("/scotia/changed.html")}});
  testutil::ExpectFirstAttemptSucceeded(r, "scotia");
  auto change = LinesWithMsg(r, "change registered, adding item");
  ASSERT_EQ(change.size(), 1u) << r.out;
  EXPECT_EQ(change[0]["name"], kOnline.name);
  const Reading moved = {kOnline.name, "scotia", 58.45, 59.1};
  EXPECT_EQ(testutil::StoredReadings(c.db_path()), (std::vector<Reading>{kOnline, kOnsite, moved}));
  auto msgs = c.JSONMessages(3);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2]["message"], "change registered");
  testutil::ExpectReading(msgs[2]["data"]["before"], kOnline);
  testutil::ExpectReading(msgs[2]["data"]["after"], moved);
}

// A record the store refuses fails the attempt even when it is not the
// last one; the other is stored once, and the reader logs nothing of it.
TEST(ScotiaCrawl, RefusedOnlineRecordFailsTheRun) {
  Crawl c;
  ASSERT_EQ(c.Run("scotia", {{"SCOTIA", c.url("/scotia/sample.html")}}).exit_code, 0);
  testutil::RefuseHistoriesOf(c.db_path(), kOnline.name);
  std::string page = Replaced(Sample(), kOnlineRow,
                              "<td>Cambio online</td><td>RD$58.45</td><td>RD$59.10</td></tr>");
  page = Replaced(page, kOnsiteRow, "<td>Sucursales</td><td>RD$58.25</td><td>RD$59.30</td>");
  testutil::Serve(c.pages(), "/scotia/changed.html", page);
  auto r = c.Run("scotia", {{"SCOTIA", c.url("/scotia/changed.html")}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(LinesWithMsg(r, "executed")[0]["errors"], 2);
  EXPECT_NE(testutil::LastLine(r).value("error", "").find("refused"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"scrapper\""), std::string::npos) << r.out;
  const Reading onsite_moved = {kOnsite.name, "scotia", 58.25, 59.3};
  EXPECT_EQ(testutil::StoredReadings(c.db_path()),
            (std::vector<Reading>{kOnline, kOnsite, onsite_moved}));
}

// A zero figure fails the whole read, naming the record that failed; nothing
// of the page is stored, not even a complete onsite record.
TEST(ScotiaCrawl, ZeroFigureNamesItsRecord) {
  const struct {
    std::string from, to, record;
  } cases[] = {
      {kOnsiteRow, "<td>Sucursales</td><td>RD$58.20</td><td></td>", "scotiabank 58.2 0"},
      {kOnlineRow, "<td>Cambio online</td><td>N/D</td><td>RD$59.10</td></tr>",
       "scotiabank cambio online 0 59.1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.record);
    Crawl c;
    testutil::Serve(c.pages(), "/scotia/zero.html", Replaced(Sample(), tc.from, tc.to));
    auto r = c.Run("scotia", {{"SCOTIA", c.url("/scotia/zero.html")}});
    auto errors = testutil::ExpectBothAttemptsFailed(c, r, "scotia");
    const std::regex error("scotia: institution not parsed: &\\{" + tc.record + " scotia " +
                           testutil::kPrintedUTC + "\\}");
    for (const std::string& e : errors) EXPECT_TRUE(std::regex_match(e, error)) << e;
    // The reader writes no line of its own for a zero figure.
    EXPECT_EQ(r.out.find("\"scrapper\""), std::string::npos) << r.out;
  }
}

// Without a third row the online buy cell cannot be read (after the
// platform's default wait); the retry reads the real page on Firefox.
TEST(ScotiaCrawl, MissingOnlineRowFailsThenFirefoxReadsThePage) {
  Crawl c;
  const std::string page = Sample();
  // Everything after the onsite row goes.
  const size_t onsite = page.find(kOnsiteRow);
  ASSERT_NE(onsite, std::string::npos);
  const size_t cut = page.find("</tr>", onsite) + 5;
  std::string two_rows = page;
  two_rows.erase(cut, page.find("</tbody>") - cut);
  testutil::ServeFirstThen(c.pages(), "/scotia/flaky.html", two_rows, page);

  auto r = c.Run("scotia", {{"SCOTIA", c.url("/scotia/flaky.html")}});
  const std::string first = testutil::ExpectRetrySucceeded(r, "scotia");
  auto failed = LinesWithMsg(r, "could not get compra onlie str");
  ASSERT_EQ(failed.size(), 1u) << r.out;
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["scrapper"], "scotia");
  EXPECT_EQ(failed[0]["err"], first);
  ExpectAddedBoth(c);
}

TEST(ScotiaCrawl, NavigationErrorIsLoggedByTheReader) {
  Crawl c;
  auto r = c.Run("scotia", {{"SCOTIA", "http://127.0.0.1:1/"}});
  auto errors = testutil::ExpectBothAttemptsFailed(c, r, "scotia");
  auto lines = LinesWithMsg(r, "could not get info");
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["scrapper"], "scotia");
    EXPECT_EQ(lines[i]["error"], errors[i]);
  }
}

}  // namespace
