// How a run ends when it cannot end by itself, through the real binary: the
// run deadline (RUN_TIMEOUT) on a page that never answers and on a store
// that keeps every record waiting, and the signals that end a run. Each ends every process the
// crawler started and leaves the store whole.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "reliability/harness.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace reliability {
namespace {

using testutil::Crawl;
using testutil::HttpServer;
using testutil::ProcResult;
using namespace std::chrono_literals;

// Every history row has its institution and the file is sound.
void ExpectStoreWhole(const std::string& db_path) {
  EXPECT_EQ(IntegrityCheck(db_path), "ok");
  EXPECT_EQ(QueryNumber(db_path, "SELECT count(*) FROM histories WHERE name_id NOT IN "
                                 "(SELECT id FROM institutions)"),
            0);
  EXPECT_EQ(QueryNumber(db_path, "SELECT count(*) FROM institutions WHERE id NOT IN "
                                 "(SELECT name_id FROM histories)"),
            0);
}

// A run the deadline ended: its last line says so with the seconds, no
// final line, exit status 1, nothing of the crawler left running.
void ExpectDeadlineEnded(const ProcResult& r, const Tag& tag, int seconds) {
  EXPECT_EQ(r.signal, 0) << Describe(r);
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  const nlohmann::json last = LastLine(r);
  EXPECT_EQ(last.value("level", ""), "ERROR") << Describe(r);
  EXPECT_EQ(last.value("msg", ""), "run deadline passed") << Describe(r);
  EXPECT_EQ(last.value("seconds", 0), seconds) << Describe(r);
  EXPECT_TRUE(testutil::LinesWithMsg(r, "task executed with errors").empty());
  EXPECT_TRUE(testutil::LinesWithMsg(r, "SUCCESS - task executed").empty());
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
}

// The central bank's navigation waits 90 s per attempt; the deadline comes
// first, after the browsers are up however loaded the machine is.
TEST(RunDeadline, PageThatNeverAnswers) {
  Crawl crawl;
  Tag tag;
  crawl.pages().Hang("/bcd/hang.html");
  const ProcResult r = WaitCrawler(
      *StartCrawler(crawl, tag, "bcd",
                    {{"BCD", crawl.url("/bcd/hang.html")}, {"RUN_TIMEOUT", "45"}}),
      tag, 4min);
  ExpectDeadlineEnded(r, tag, 45);
  EXPECT_EQ(crawl.pages().hits("/bcd/hang.html"), 1);
  EXPECT_TRUE(StoredReadings(crawl.db_path()).empty());
  EXPECT_TRUE(crawl.Messages(0).empty());
}

// Sixty records each wait for a store that another writer keeps locked
// (with "_txlock=immediate" each record's transaction waits out the busy
// timeout; a bus that never speaks costs a run one wait, no more); the
// deadline ends the run between or inside those waits, and the store is
// whole.
TEST(RunDeadline, StoreThatKeepsEveryRecordWaiting) {
  Crawl crawl;
  Tag tag;
  // The tables first, from a run of one record.
  ASSERT_EQ(crawl.Run("apa", {{"APA", crawl.url("/apa/sample.html")}}).exit_code, 0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(crawl.db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const ProcResult r = WaitCrawler(
      *StartCrawler(crawl, tag, std::nullopt,
                    {{"GENERAL", crawl.url("/inf/sample.html")},
                     {"DBURI", crawl.db_path() + "?_pragma=busy_timeout(5000)&_txlock=immediate"},
                     {"RUN_TIMEOUT", "60"}}),
      tag, 5min);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ExpectDeadlineEnded(r, tag, 60);
  ExpectStoreWhole(crawl.db_path());
  EXPECT_EQ(crawl.Messages(1).size(), 1u);  // the first run's
}

// The signals that end a run end it through the same cleanup: the crawler
// dies of the signal, as it always did, and takes every child with it.
class EndingSignal : public testing::TestWithParam<int> {};

TEST_P(EndingSignal, EndsTheRunAndEveryChild) {
  Crawl crawl;
  Tag tag;
  crawl.pages().Hang("/bcd/hang.html");
  auto child = StartCrawler(crawl, tag, "bcd", {{"BCD", crawl.url("/bcd/hang.html")}});
  ASSERT_TRUE(WaitForHit(crawl.pages(), "/bcd/hang.html"));
  child->Signal(GetParam());
  const ProcResult r = WaitCrawler(*child, tag, 2min);
  EXPECT_EQ(r.signal, GetParam()) << Describe(r);
  EXPECT_TRUE(testutil::LinesWithMsg(r, "executed").empty()) << Describe(r);
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
  // The same cleanup as a normal end: nothing left for the next run.
  EXPECT_TRUE(tag.Leftovers().empty()) << testing::PrintToString(tag.Leftovers());
  EXPECT_TRUE(StoredReadings(crawl.db_path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, testing::Values(SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM),
                         [](const testing::TestParamInfo<int>& i) {
                           return std::string(sigabbrev_np(i.param));
                         });

}  // namespace
}  // namespace reliability
