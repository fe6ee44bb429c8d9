// The metrics file: what a run writes, what it carries over from the last
// one, and how it replaces the old file.
#include "metrics/metrics.h"
#include "metrics/push.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/version.h"
#include "testutil/testutil.h"

namespace metrics {
namespace {

// The value of the series `series` (name and labels as written) in an
// exposition text; "(missing)" when there is none.
std::string Value(const std::string& text, const std::string& series) {
  const std::string head = "\n" + series + " ";
  size_t pos = ("\n" + text).find(head);
  if (pos == std::string::npos) return "(missing)";
  pos += head.size() - 1;
  return text.substr(pos, text.find('\n', pos) - pos);
}

// The same for a series of task apa with no other label.
std::string Apa(const std::string& text, const std::string& name) {
  return Value(text, name + "{task=\"apa\"}");
}
std::string Kind(const std::string& text, const char* kind) {
  return Value(text, std::string("rate_crawler_failed_runs_total{task=\"apa\",kind=\"") + kind +
                         "\"}");
}

metrics::Run MakeRun(int status, Failure failure = Failure::kNone) {
  metrics::Run r;
  r.task = "apa";
  r.start = 1700000000.25;
  r.end = 1700000004.5;
  r.status = status;
  r.failure = failure;
  return r;
}

// promtool's linter on `text`: its output, empty when it has no remark.
std::string Lint(const std::string& text) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.File("in.prom"), text);
  const testutil::ProcResult p = testutil::Run({"/bin/sh", "-c", "\"$0\" check metrics < \"$1\"",
                                                testutil::NeedTool("promtool"), dir.File("in.prom")},
                                               {});
  return p.exit_code == 0 ? p.out + p.err : "exit " + std::to_string(p.exit_code) + ": " + p.out + p.err;
}

// The one reading of the text format, for this module and the report: the
// series as written, labels whose quoted values hold blanks, braces and
// escapes, a timestamp after the value; comments and broken lines skipped.
TEST(MetricsText, SamplesAndLabels) {
  const std::string text =
      "# HELP a whatever\n"
      "a 1\n"
      "b{task=\"x\",note=\"q \\\" } {\"} 2.5 1707500001000\n"
      "c{task=\"y\"} NaN\n"
      "d{task=\"z\" 3\n"
      "e{task=\"z\"} soon\n"
      "\n"
      "f";
  struct Seen {
    std::string series, name, labels;
    double value;
  };
  std::vector<Seen> seen;
  ForEachSample(text, [&](const Sample& s) {
    seen.push_back({std::string(s.series), std::string(s.name), std::string(s.labels), s.value});
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].series, "a");
  EXPECT_EQ(seen[0].labels, "");
  EXPECT_EQ(seen[0].value, 1);
  EXPECT_EQ(seen[1].series, "b{task=\"x\",note=\"q \\\" } {\"}");
  EXPECT_EQ(seen[1].name, "b");
  EXPECT_EQ(seen[1].value, 2.5);
  EXPECT_EQ(LabelValue(seen[1].labels, "task"), "x");
  EXPECT_EQ(LabelValue(seen[1].labels, "note"), "q \" } {");
  EXPECT_EQ(LabelValue(seen[1].labels, "kind"), std::nullopt);
  EXPECT_EQ(seen[2].name, "c");
  EXPECT_TRUE(std::isnan(seen[2].value));
}

TEST(MetricsRender, CarriesLastSuccessAndFailuresInARow) {
  const std::string earlier = RenderEnd(MakeRun(0), "");  // succeeded at 1700000004.5
  struct Case {
    const char* name;
    std::string previous;
    int status;
    const char* last_success;
    const char* in_a_row;
  };
  const std::string failed_twice =
      "rate_crawler_last_success_timestamp_seconds{task=\"apa\"} 1600000000.000\n"
      "rate_crawler_consecutive_failures{task=\"apa\"} 2\n";
  const Case cases[] = {
      {"first run succeeds", "", 0, "1700000004.500", "0"},
      {"first run fails: never succeeded", "", 1, "0.000", "1"},
      {"failure after a success keeps its time", earlier, 1, "1700000004.500", "1"},
      {"abort counts as a failure", failed_twice, 2, "1600000000.000", "3"},
      {"success clears the failures", failed_twice, 0, "1700000004.500", "0"},
      {"unreadable previous file counts as none", "rate_crawler_last_success_timestamp_seconds"
       "{task=\"apa\"} soon\n", 1, "0.000", "1"},
      {"a longer name is another metric",
       "rate_crawler_last_success_timestamp_seconds_total{task=\"apa\"} 5\n", 1, "0.000", "1"},
      {"another task's sample is not this one's",
       "rate_crawler_consecutive_failures{task=\"apap\"} 7\n", 1, "0.000", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::Run r = MakeRun(c.status, c.status ? Failure::kParse : Failure::kNone);
    r.start = 1700000000;
    r.end = c.status == 0 ? 1700000004.5 : 1700000014.5;
    const std::string text = RenderEnd(r, c.previous);
    EXPECT_EQ(Apa(text, "rate_crawler_last_success_timestamp_seconds"), c.last_success);
    EXPECT_EQ(Apa(text, "rate_crawler_consecutive_failures"), c.in_a_row);
    EXPECT_EQ(Apa(text, "rate_crawler_exit_status"), std::to_string(c.status));
  }
}

TEST(MetricsRender, EveryFigureOfTheRun) {
  metrics::Run r = MakeRun(1, Failure::kStore);
  r.counts = {.failed_attempts = 2, .records_read = 3, .changes_stored = 4,
              .messages_published = 5, .bus_failures = 6, .pending_messages = 7};
  r.run_timeout = 780;
  r.snapshot_dir = "/var/lib/rate-crawler/snapshots/apa";
  const std::string text = RenderEnd(r, "");
  const std::pair<const char*, const char*> want[] = {
      {"rate_crawler_last_run_timestamp_seconds", "1700000004.500"},
      {"rate_crawler_run_duration_seconds", "4.250"},
      {"rate_crawler_failed_attempts", "2"},
      {"rate_crawler_records_read", "3"},
      {"rate_crawler_changes_stored", "4"},
      {"rate_crawler_messages_published", "5"},
      {"rate_crawler_bus_failures", "6"},
      {"rate_crawler_pending_messages", "7"},
      {"rate_crawler_run_timeout_seconds", "780"},
      {"rate_crawler_first_run_timestamp_seconds", "1700000000.250"},
      {"rate_crawler_last_start_timestamp_seconds", "1700000000.250"},
      {"rate_crawler_runs_total", "1"},
      {"rate_crawler_failed_attempts_total", "2"},
      {"rate_crawler_records_read_total", "3"},
      {"rate_crawler_changes_stored_total", "4"},
      {"rate_crawler_messages_published_total", "5"},
      {"rate_crawler_bus_failures_total", "6"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(Apa(text, name), value) << name;
  EXPECT_EQ(Kind(text, "store"), "1");
  EXPECT_EQ(Value(text, std::string("rate_crawler_build_info{task=\"apa\",version=\"") +
                            base::kVersion + "\"}"),
            "1");
  EXPECT_EQ(Value(text, "rate_crawler_snapshot_dir_info{task=\"apa\",path=\""
                        "/var/lib/rate-crawler/snapshots/apa\"}"),
            "1");
}

// Counters go on from the previous file's values, whatever the run's kind,
// and start again from 0 once the file is gone.
TEST(MetricsRender, CountersCarryAcrossRuns) {
  struct Step {
    int status;
    Failure failure;
    Counts counts;
  };
  const Step steps[] = {
      {0, Failure::kNone, {.records_read = 60, .changes_stored = 60, .messages_published = 60}},
      {1, Failure::kNavigation, {.failed_attempts = 2}},
      {1, Failure::kParse, {.failed_attempts = 2, .records_read = 0}},
      {2, Failure::kBus, {.records_read = 1}},
      {0, Failure::kNone, {.failed_attempts = 1, .records_read = 60, .changes_stored = 3,
                           .messages_published = 2, .bus_failures = 1}},
  };
  std::string text;
  for (const Step& s : steps) {
    metrics::Run r = MakeRun(s.status, s.failure);
    r.counts = s.counts;
    text = RenderEnd(r, text);
  }
  const std::pair<const char*, const char*> want[] = {
      {"rate_crawler_runs_total", "5"},
      {"rate_crawler_failed_attempts_total", "5"},
      {"rate_crawler_records_read_total", "121"},
      {"rate_crawler_changes_stored_total", "63"},
      {"rate_crawler_messages_published_total", "62"},
      {"rate_crawler_bus_failures_total", "1"},
      {"rate_crawler_consecutive_failures", "0"},
      // The last run's own figures, beside the totals.
      {"rate_crawler_records_read", "60"},
      {"rate_crawler_changes_stored", "3"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(Apa(text, name), value) << name;
  const std::pair<const char*, const char*> kinds[] = {
      {"launch", "0"}, {"navigation", "1"}, {"parse", "1"}, {"store", "0"},
      {"bus", "1"},    {"deadline", "0"},   {"signal", "0"}, {"killed", "0"},
  };
  for (const auto& [kind, value] : kinds) EXPECT_EQ(Kind(text, kind), value) << kind;

  // The file gone: a reset, as Prometheus takes for any counter.
  const std::string fresh = RenderEnd(MakeRun(0), "");
  EXPECT_EQ(Apa(fresh, "rate_crawler_runs_total"), "1");
  EXPECT_EQ(Apa(fresh, "rate_crawler_records_read_total"), "0");
}

// At its start a run changes only its start time: a scrape during the run
// still sees the last run's figures. A run that started and never ended
// was killed, and the next start counts it, unless it may still run.
TEST(MetricsRender, StartKeepsTheLastRunAndCountsAKilledOne) {
  metrics::Run first = MakeRun(1, Failure::kParse);
  first.counts.records_read = 4;
  const std::string ended = RenderEnd(first, "");

  metrics::Run next = MakeRun(0);
  next.start = 1700000300;
  const std::string started = RenderStart(next, ended, false);
  EXPECT_EQ(Apa(started, "rate_crawler_last_start_timestamp_seconds"), "1700000300.000");
  EXPECT_EQ(Apa(started, "rate_crawler_first_run_timestamp_seconds"), "1700000000.250");
  for (const char* name : {"rate_crawler_exit_status", "rate_crawler_records_read",
                           "rate_crawler_last_run_timestamp_seconds", "rate_crawler_runs_total",
                           "rate_crawler_consecutive_failures", "rate_crawler_records_read_total"}) {
    EXPECT_EQ(Apa(started, name), Apa(ended, name)) << name;
  }
  EXPECT_EQ(Kind(started, "killed"), "0");

  // That run never wrote its end.
  metrics::Run third = MakeRun(0);
  third.start = 1700000600;
  const std::string after_kill = RenderStart(third, started, false);
  EXPECT_EQ(Kind(after_kill, "killed"), "1");
  EXPECT_EQ(Apa(after_kill, "rate_crawler_runs_total"), "2");
  EXPECT_EQ(Apa(after_kill, "rate_crawler_consecutive_failures"), "2");
  // Still under way, as far as the next start can tell: nothing counted.
  EXPECT_EQ(Kind(RenderStart(third, started, true), "killed"), "0");
  // A first run ever that never ended is told the same way.
  EXPECT_EQ(Kind(RenderStart(third, RenderStart(next, "", false), false), "killed"), "1");
  // The run that was killed at its start is not counted twice by its end.
  third.end = 1700000610;
  EXPECT_EQ(Apa(RenderEnd(third, after_kill), "rate_crawler_runs_total"), "3");
}

// The exporter drops the samples of a file whose HELP for a metric differs
// from another file's, so the texts older crawlers wrote stay as they were
// (a task not run since an upgrade still has its older file).
TEST(MetricsRender, HelpOfEarlierMetricsStaysAsItWas) {
  const std::string text = RenderEnd(MakeRun(0), "");
  const char* const earlier[] = {
      "rate_crawler_last_run_timestamp_seconds When the last run ended (Unix time).",
      "rate_crawler_last_success_timestamp_seconds When the last successful run ended (Unix "
      "time; 0: never).",
      "rate_crawler_run_duration_seconds How long the last run took.",
      "rate_crawler_exit_status Exit status of the last run: 0 success, 1 failed, 2 aborted.",
      "rate_crawler_consecutive_failures Runs that failed since the last success.",
      "rate_crawler_failed_attempts Reader attempts of the last run that failed.",
      "rate_crawler_records_read Records the last run read from its page.",
      "rate_crawler_changes_stored History rows the last run stored.",
      "rate_crawler_messages_published Change messages the last run published.",
      "rate_crawler_bus_failures Bus connections or publishes of the last run that failed.",
  };
  for (const char* help : earlier) {
    EXPECT_NE(("\n" + text).find(std::string("\n# HELP ") + help + "\n"), std::string::npos)
        << help;
  }
}

// Prometheus' own linter reads the file as the exposition format, whatever
// the snapshot path holds.
TEST(MetricsRender, PromtoolAcceptsTheText) {
  metrics::Run r = MakeRun(1, Failure::kDeadline);
  r.counts.records_read = 1;
  r.run_timeout = 60;
  r.snapshot_dir = "/srv/a \"quoted\" dir\\with}braces/apa";
  const std::string end = RenderEnd(r, "");
  EXPECT_EQ(Lint(end), "");
  EXPECT_EQ(Lint(RenderStart(r, end, false)), "");
  EXPECT_EQ(Lint(RenderStart(r, "", false)), "");
  // The escaped label is read back: the counters go on.
  EXPECT_EQ(Apa(RenderEnd(r, end), "rate_crawler_runs_total"), "2");
}

// What the Pushgateway serves of a group, as the file would hold it: the
// group's own samples only (not another task's or job's, nor the
// gateway's own series), task first, the gateway's job and instance gone,
// a value in the gateway's notation read as it is written.
TEST(MetricsPush, GroupTextIsTheFilesSamples) {
  const std::string exposition =
      "# HELP rate_crawler_runs_total Runs since the file was made.\n"
      "# TYPE rate_crawler_runs_total counter\n"
      "rate_crawler_runs_total{instance=\"\",job=\"rate_crawler\",task=\"apa\"} 3\n"
      "rate_crawler_runs_total{instance=\"\",job=\"rate_crawler\",task=\"apap\"} 9\n"
      "rate_crawler_runs_total{instance=\"\",job=\"other\",task=\"apa\"} 7\n"
      "rate_crawler_failed_runs_total{instance=\"\",job=\"rate_crawler\",kind=\"parse\","
      "task=\"apa\"} 1\n"
      "rate_crawler_last_start_timestamp_seconds{instance=\"\",job=\"rate_crawler\","
      "task=\"apa\"} 1.798927104171e+09\n"
      "rate_crawler_snapshot_dir_info{instance=\"\",job=\"rate_crawler\","
      "path=\"/data/a b,\\\"c\\\"\",task=\"apa\"} 1\n"
      "push_time_seconds{instance=\"\",job=\"rate_crawler\",task=\"apa\"} 1.7e+09\n"
      "go_goroutines 12\n";
  EXPECT_EQ(metrics::GroupText(exposition, "apa"),
            "rate_crawler_runs_total{task=\"apa\"} 3\n"
            "rate_crawler_failed_runs_total{task=\"apa\",kind=\"parse\"} 1\n"
            "rate_crawler_last_start_timestamp_seconds{task=\"apa\"} 1.798927104171e+09\n"
            "rate_crawler_snapshot_dir_info{task=\"apa\",path=\"/data/a b,\\\"c\\\"\"} 1\n");
  EXPECT_EQ(metrics::GroupText(exposition, "bcd"), "");
  // Read back as the file is: the counters go on from there.
  metrics::Run run;
  run.task = "apa";
  run.start = 1798927200;
  run.end = 1798927210;
  const std::string next =
      metrics::RenderEnd(run, metrics::RenderStart(run, metrics::GroupText(exposition, "apa"),
                                                   true));
  EXPECT_NE(next.find("\nrate_crawler_runs_total{task=\"apa\"} 4\n"), std::string::npos) << next;
  EXPECT_NE(next.find("\nrate_crawler_failed_runs_total{task=\"apa\",kind=\"parse\"} 1\n"),
            std::string::npos)
      << next;
}

TEST(MetricsWrite, ReplacesTheFileWholeAndReadableByAll) {
  testutil::TempDir dir;
  ASSERT_TRUE(WriteStart(dir.path(), MakeRun(0)).ok());
  ASSERT_TRUE(WriteEnd(dir.path(), MakeRun(0)).ok());
  ASSERT_TRUE(WriteEnd(dir.path(), MakeRun(1, Failure::kParse)).ok());
  EXPECT_EQ(testutil::ListDir(dir.path()),
            (std::vector<std::string>{".rate_crawler_apa.lock", ".rate_crawler_apa.running",
                                      "rate_crawler_apa.prom"}));
  const std::string path = FilePath(dir.path(), "apa");
  const std::string text = testutil::ReadFile(path);
  EXPECT_EQ(Apa(text, "rate_crawler_exit_status"), "1");
  EXPECT_EQ(Apa(text, "rate_crawler_runs_total"), "2");
  // The end is when the write took the lock, for the success too.
  const std::string ended = Apa(text, "rate_crawler_last_run_timestamp_seconds");
  EXPECT_GT(std::stod(ended), 1700000004.5);
  // Two writes may fall within one tick of the clock the file shows.
  EXPECT_LE(std::stod(Apa(text, "rate_crawler_last_success_timestamp_seconds")), std::stod(ended));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The start's mark: held while the run lives, so the next start of the
// task does not take it for killed.
TEST(MetricsWrite, StartMarkTellsARunThatStillRuns) {
  testutil::TempDir dir;
  base::Result<base::UniqueFd> mark = WriteStart(dir.path(), MakeRun(0));
  ASSERT_TRUE(mark.ok()) << mark.status.message();
  ASSERT_TRUE(mark.value.valid());
  metrics::Run other = MakeRun(0);
  other.start += 10;
  base::Result<base::UniqueFd> second = WriteStart(dir.path(), other);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Kind(testutil::ReadFile(FilePath(dir.path(), "apa")), "killed"), "0");
  // Both gone without an end: the next start counts the one it knows of.
  mark.value.reset();
  second.value.reset();
  other.start += 10;
  ASSERT_TRUE(WriteStart(dir.path(), other).ok());
  EXPECT_EQ(Kind(testutil::ReadFile(FilePath(dir.path(), "apa")), "killed"), "1");
}

// Whatever stands at the file's name or the lock's, other than a regular
// file, is left alone, and nothing waits on it.
TEST(MetricsWrite, OnlyARegularFileIsReadOrReplaced) {
  struct Case {
    const char* name;
    const char* at;  // which name holds the odd thing
    std::function<void(const std::string& path, const std::string& outside)> make;
  };
  const Case cases[] = {
      {"FIFO at the file", "rate_crawler_apa.prom",
       [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"FIFO at the lock", ".rate_crawler_apa.lock",
       [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"link at the file", "rate_crawler_apa.prom",
       [](const std::string& p, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0);
       }},
      {"link at the lock", ".rate_crawler_apa.lock",
       [](const std::string& p, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0);
       }},
      {"directory at the file", "rate_crawler_apa.prom",
       [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir, elsewhere;
    const std::string outside = elsewhere.File("precious");
    testutil::WriteFile(outside, "rate_crawler_runs_total{task=\"apa\"} 41\n");
    const std::string path = dir.File(c.at);
    c.make(path, outside);
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);

    const auto t0 = std::chrono::steady_clock::now();
    const base::Status st = WriteEnd(dir.path(), MakeRun(0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find(path + " is not a regular file"), std::string::npos)
        << st.message();
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(testutil::ReadFile(outside), "rate_crawler_runs_total{task=\"apa\"} 41\n");
  }
}

// The lock is waited for a while, not for ever.
TEST(MetricsWrite, WaitsForTheLockThenGivesUp) {
  testutil::TempDir dir;
  ASSERT_TRUE(WriteEnd(dir.path(), MakeRun(0)).ok());
  base::UniqueFd held(open(dir.File(LockName("apa")).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);

  // Let go of it soon: the write waits and then carries the first run over.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flock(held.get(), LOCK_UN);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(WriteEnd(dir.path(), MakeRun(0)).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  release.join();
  EXPECT_EQ(Apa(testutil::ReadFile(FilePath(dir.path(), "apa")), "rate_crawler_runs_total"), "2");

  // Held for good: the write gives up and leaves the file as it was.
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  const base::Status st = WriteEnd(dir.path(), MakeRun(0));
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("stayed locked"), std::string::npos) << st.message();
  EXPECT_EQ(Apa(testutil::ReadFile(FilePath(dir.path(), "apa")), "rate_crawler_runs_total"), "2");
}

TEST(MetricsWrite, UnwritableDirectoryFailsAndLeavesNothing) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.File("plain"), "a file, not a directory");
  const std::string targets[] = {dir.File("plain"), dir.File("missing")};
  for (const std::string& target : targets) {
    base::Status st = WriteEnd(target, MakeRun(0));
    EXPECT_FALSE(st.ok()) << target;
    EXPECT_NE(st.message().find("metrics: opening the directory " + target), std::string::npos)
        << st.message();
    EXPECT_FALSE(WriteStart(target, MakeRun(0)).ok());
  }
  EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"plain"});
}

}  // namespace
}  // namespace metrics
