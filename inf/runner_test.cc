// The task runner on real failures and the choice of task by WHO, through
// the real crawler.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inf/table_page.h"
#include "testutil/e2e.h"
#include "testutil/readers.h"

namespace {

using nlohmann::json;
using testutil::Crawl;
using testutil::LinesWithMsg;

// A rate table whose one row names no institution: the general reader
// succeeds with nothing to store, so a run shows only the runner's own
// lines.
const std::string kNoInstitutions = inf::test::Table({inf::test::Named("", "58.40", "59.20")});

// Both attempts fail: the runner logs the first error only, counts two, and
// the final line carries the second error.
TEST(Runner, BothAttemptsFail) {
  Crawl c;
  auto r = c.Run(std::nullopt, {{"GENERAL", "http://127.0.0.1:1/"}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto nav = LinesWithMsg(r, "could not get info");
  ASSERT_EQ(nav.size(), 2u) << r.out;
  auto errors = testutil::LinesAtLevel(r, "ERROR");
  ASSERT_EQ(errors.size(), 3u) << r.out;  // reader, runner, reader
  EXPECT_EQ(errors[0]["scrapper"], "general");
  EXPECT_EQ(errors[1]["msg"], nav[0]["error"]);
  EXPECT_EQ(errors[1]["parser"], "inf");
  EXPECT_FALSE(errors[1].contains("scrapper"));
  EXPECT_EQ(errors[2]["scrapper"], "general");

  auto lines = r.JSONLines();
  ASSERT_GE(lines.size(), 2u);
  const json& done = lines[lines.size() - 2];
  EXPECT_EQ(done["msg"], "executed");
  EXPECT_EQ(done["level"], "INFO");
  EXPECT_EQ(done["parser"], "inf");
  EXPECT_EQ(done["errors"], 2);
  EXPECT_TRUE(done["errors"].is_number_integer());
  const json& last = lines.back();
  EXPECT_EQ(last["msg"], "task executed with errors");
  EXPECT_EQ(last["level"], "INFO");
  EXPECT_EQ(last["name"], "");
  EXPECT_EQ(last["error"], nav[1]["error"]);
  EXPECT_TRUE(c.Institutions().empty());
  EXPECT_TRUE(c.Messages(0).empty());
}

// An empty bus address aborts the run at the first record: the message on
// standard error, exit status 2, no retry and no line after it.
TEST(Runner, EmptyBusAddressAbortsAtTheFirstRecord) {
  struct Case {
    std::optional<std::string> who;
    std::string var, page;
    std::vector<std::string> last_lines;  // the messages of the run's lines
  } cases[] = {
      {"apa", "APA", "/apa/sample.html", {"opened database", "parsed"}},
      // The general table stops before its second record (after the
      // sample's four unusable rows).
      {std::nullopt,
       "GENERAL",
       "/inf/sample.html",
       {"opened database", "skipping", "skipping", "skipping", "skipping", "processing"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.var);
    Crawl c;
    auto r = c.Run(k.who, {{k.var, c.url(k.page)}, {"NATSURI", ""}});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("empty connection stream\n"), std::string::npos) << r.err;
    std::vector<std::string> msgs;
    for (const json& j : r.JSONLines()) msgs.push_back(j.value("msg", ""));
    EXPECT_EQ(msgs, k.last_lines) << r.out;
    EXPECT_EQ(c.pages().hits(k.page), 1);
    EXPECT_TRUE(c.Institutions().empty());
  }
}

// Every WHO that names no task runs the general table; the final line
// carries WHO exactly as read.
class WhoRunsGeneral : public testing::TestWithParam<std::optional<std::string>> {};

TEST_P(WhoRunsGeneral, AndTheFinalLineCarriesItAsRead) {
  Crawl c;
  testutil::Serve(c.pages(), "/rates.html", kNoInstitutions);
  auto r = c.Run(GetParam(), {{"GENERAL", c.url("/rates.html")}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(c.pages().hits("/rates.html"), 1);
  EXPECT_TRUE(LinesWithMsg(r, "processing").empty());
  auto lines = r.JSONLines();
  ASSERT_GE(lines.size(), 2u);
  const json& done = lines[lines.size() - 2];
  EXPECT_EQ(done["msg"], "executed");
  EXPECT_EQ(done["parser"], "inf");
  EXPECT_EQ(done["errors"], 0);
  EXPECT_EQ(lines.back()["msg"], "SUCCESS - task executed");
  EXPECT_EQ(lines.back()["name"], GetParam().value_or(""));
  EXPECT_TRUE(c.Institutions().empty());
}

INSTANTIATE_TEST_SUITE_P(Values, WhoRunsGeneral,
                         testing::Values(std::nullopt, "", "APA", " apa", "apa ", "bdr",
                                         "inf"));

// "brd" is the Banreservas reader (module bdr): the runner says "brd", the
// reader's own lines say "bdr", and its record carries "brd".
TEST(Runner, BrdRunsTheBanreservasReader) {
  Crawl c;
  auto r = c.Run("brd", {{"BDR", "http://127.0.0.1:1/"}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto nav = LinesWithMsg(r, "could not get info");
  ASSERT_EQ(nav.size(), 2u) << r.out;
  EXPECT_EQ(nav[0]["scrapper"], "bdr");
  auto errors = testutil::LinesAtLevel(r, "ERROR");
  ASSERT_EQ(errors.size(), 3u) << r.out;
  EXPECT_EQ(errors[1]["parser"], "brd");
  EXPECT_EQ(LinesWithMsg(r, "executed")[0]["parser"], "brd");
  EXPECT_EQ(r.JSONLines().back()["name"], "brd");

  r = c.Run("brd", {{"BDR", c.url("/bdr/sample.html")}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(LinesWithMsg(r, "executed")[0]["parser"], "brd");
  auto inst = c.Institutions();
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(inst[0][1], "banreservas");
  auto hist = c.Histories();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0][4], "brd");
}

}  // namespace
