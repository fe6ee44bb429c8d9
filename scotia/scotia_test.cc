// The Scotiabank reader through the real crawler: real browsers on a
// loopback page, a real SQLite file and a real nats-server. What it reads
// is tested in process (scotia_read_test.cc).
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

// The first attempt's navigation fails and the retry reads both records on
// Firefox; then the same page, read on the first attempt, changes nothing,
// and a changed figure is a change of its record only.
TEST(ScotiaCrawl, TwoRecordsOnlineFirstOnTheRetryThenSameThenChange) {
  Crawl c;
  testutil::ServeDownloadFirst(c.pages(), "/scotia/flaky.html", Sample());
  auto r = c.Run("scotia", {{"SCOTIA", c.url("/scotia/flaky.html")}});
  const std::string error = testutil::ExpectRetrySucceeded(r, "scotia");
  auto nav = LinesWithMsg(r, "could not get info");
  ASSERT_EQ(nav.size(), 1u) << r.out;  // the reader's only line
  EXPECT_EQ(nav[0]["scrapper"], "scotia");
  EXPECT_EQ(nav[0]["error"], error);
  ExpectAddedBoth(c);

  r = c.Run("scotia", {{"SCOTIA", c.url("/scotia/flaky.html")}});
  testutil::ExpectFirstAttemptSucceeded(r, "scotia");
  EXPECT_EQ(r.out.find("\"scrapper\""), std::string::npos) << r.out;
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

}  // namespace
