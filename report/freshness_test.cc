// Reading the crawler's metrics files, as its runs write them.
#include "report/freshness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "report/fixture.h"
#include "testutil/testutil.h"

namespace report {
namespace {

constexpr double kT = 1707500000;  // when the runs below end

void WriteRun(const std::string& dir, const std::string& task, double end, int status) {
  base::Status s = fixture::WriteMetricsRun(dir, task, end, status);
  ASSERT_TRUE(s.ok()) << s.message();
}

TEST(ReadMetrics, EachTasksLastRun) {
  testutil::TempDir dir;
  WriteRun(dir.path(), "apa", kT - 300, 0);
  WriteRun(dir.path(), "brd", kT - 900, 0);
  WriteRun(dir.path(), "brd", kT - 600, 1);  // failed after a success
  WriteRun(dir.path(), "bhd", kT - 300, 1);  // never succeeded
  WriteRun(dir.path(), "bhd", kT, 2);
  base::Result<Freshness> f = ReadMetrics(dir.path());
  ASSERT_TRUE(f.ok()) << f.status.message();
  EXPECT_TRUE(f.value.skipped.empty());
  ASSERT_EQ(f.value.tasks.size(), 3u);

  struct Case {
    std::string parser;  // as the store's rows carry it
    State at_once, an_hour_later;
    double last_run, last_success;
    int exit_status;
    int64_t in_a_row;
  } cases[] = {
      {"apap", State::kOk, State::kLate, kT - 300, kT - 300, 0, 0},
      {"brd", State::kFailing, State::kFailing, kT - 600, kT - 900, 1, 1},
      {"bhd", State::kFailing, State::kFailing, kT, 0, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parser);
    const TaskRun* r = f.value.Find(c.parser);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->file, "rate_crawler_" + TaskOf(c.parser) + ".prom");
    EXPECT_NEAR(r->last_run.value_or(-1), c.last_run, 0.001);
    EXPECT_NEAR(r->last_success.value_or(-1), c.last_success, 0.001);
    EXPECT_EQ(r->exit_status, c.exit_status);
    EXPECT_EQ(r->failures_in_a_row, c.in_a_row);
    EXPECT_EQ(StateOf(r, static_cast<int64_t>(kT) + 60), c.at_once);
    EXPECT_EQ(StateOf(r, static_cast<int64_t>(kT) + 3600), c.an_hour_later);
  }
  EXPECT_EQ(f.value.Find("inf"), nullptr);
  EXPECT_EQ(StateOf(nullptr, static_cast<int64_t>(kT)), State::kUnknown);
}

// Only regular files are read: a pipe at a metrics name is skipped at once
// (a blocking open would wait for a writer for ever), and so are a link,
// a file too large and one that names no task.
TEST(ReadMetrics, OnlyRegularFilesNoWaiting) {
  testutil::TempDir dir;
  WriteRun(dir.path(), "apa", kT, 0);
  ASSERT_EQ(mkfifo(dir.File("rate_crawler_pipe.prom").c_str(), 0644), 0);
  ASSERT_EQ(symlink(dir.File("rate_crawler_apa.prom").c_str(),
                    dir.File("rate_crawler_link.prom").c_str()),
            0);
  testutil::WriteFile(dir.File("rate_crawler_big.prom"), std::string((1 << 20) + 1, '#'));
  testutil::WriteFile(dir.File("rate_crawler_junk.prom"), "up 1\nrate_crawler_exit_status 0\n");
  testutil::WriteFile(dir.File("notes.txt"), "rate_crawler_exit_status{task=\"x\"} 1\n");
  ASSERT_EQ(mkdir(dir.File("rate_crawler_dir.prom").c_str(), 0755), 0);

  base::Result<Freshness> f = ReadMetrics(dir.path());
  ASSERT_TRUE(f.ok()) << f.status.message();
  ASSERT_EQ(f.value.tasks.size(), 1u);
  EXPECT_EQ(f.value.tasks[0].task, "apa");
  EXPECT_EQ(f.value.skipped,
            (std::vector<std::string>{"rate_crawler_big.prom: larger than 1 MiB",
                                      "rate_crawler_dir.prom: not a regular file",
                                      "rate_crawler_junk.prom: no task's figures",
                                      "rate_crawler_link.prom: cannot open: Too many levels of "
                                      "symbolic links",
                                      "rate_crawler_pipe.prom: not a regular file"}));

  base::Result<Freshness> missing = ReadMetrics(dir.File("nowhere"));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.status.message(), "cannot read the metrics directory " + dir.File("nowhere") +
                                          ": No such file or directory");
}

TEST(ParseMetrics, TheTextFormat) {
  // Labels in any order and with escapes, more labels than the task, a
  // timestamp after the value, comments, other metrics and other tasks.
  const std::string text =
      "# HELP rate_crawler_exit_status whatever\n"
      "# TYPE rate_crawler_exit_status gauge\n"
      "rate_crawler_exit_status{kind=\"parse\",task=\"inf\"} 1\n"
      "rate_crawler_last_run_timestamp_seconds{task=\"inf\"} 1707500000.250 1707500001000\n"
      "rate_crawler_last_success_timestamp_seconds{task=\"inf\"} 0\n"
      "rate_crawler_consecutive_failures{task=\"inf\"} 4\n"
      "rate_crawler_runs_total{task=\"inf\"} 99\n"
      "rate_crawler_last_run_timestamp_seconds{note=\"a \\\"q\\\" }\",task=\"bcd\"} 1707000000\n"
      "rate_crawler_last_run_timestamp_seconds{task=\"bad\"} soon\n"
      "rate_crawler_last_run_timestamp_seconds 5\n";
  const std::vector<TaskRun> runs = ParseMetrics(text, "f.prom");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].task, "bcd");
  EXPECT_EQ(runs[0].last_run, 1707000000);
  EXPECT_FALSE(runs[0].exit_status);
  EXPECT_EQ(runs[1].task, "inf");
  EXPECT_EQ(runs[1].last_run, 1707500000.25);
  EXPECT_EQ(runs[1].last_success, 0);
  EXPECT_EQ(runs[1].exit_status, 1);
  EXPECT_EQ(runs[1].failures_in_a_row, 4);
}

// Two files of one task (a WHO that names no task writes one of its own
// name): the later run counts.
TEST(ReadMetrics, TheLaterOfTwoFilesOfOneTask) {
  testutil::TempDir dir;
  WriteRun(dir.path(), "inf", kT - 600, 0);
  testutil::WriteFile(dir.File("rate_crawler_bdr.prom"),
                      "rate_crawler_last_run_timestamp_seconds{task=\"inf\"} " +
                          std::to_string(kT) + "\nrate_crawler_exit_status{task=\"inf\"} 1\n");
  base::Result<Freshness> f = ReadMetrics(dir.path());
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f.value.tasks.size(), 1u);
  EXPECT_EQ(f.value.tasks[0].file, "rate_crawler_bdr.prom");
  EXPECT_EQ(f.value.tasks[0].exit_status, 1);
}

}  // namespace
}  // namespace report
