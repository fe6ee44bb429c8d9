// The metrics file: what a run writes, what it carries over from the last
// one, and how it replaces the old file.
#include "metrics/metrics.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace metrics {
namespace {

// The value of `name` in an exposition text, as written.
std::string Value(const std::string& text, const std::string& name) {
  const std::string head = name + "{task=\"";
  size_t pos = text.find("\n" + head);
  if (pos == std::string::npos) return "(missing)";
  pos = text.find("} ", pos) + 2;
  return text.substr(pos, text.find('\n', pos) - pos);
}

metrics::Run MakeRun(int status) {
  metrics::Run r;
  r.task = "apa";
  r.start = 1700000000.25;
  r.end = 1700000004.5;
  r.status = status;
  return r;
}

TEST(MetricsRender, CarriesLastSuccessAndFailuresInARow) {
  const std::string earlier = Render(MakeRun(0), "");  // succeeded at 1700000004.5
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::Run r = MakeRun(c.status);
    r.start = 1700000010;
    r.end = c.status == 0 ? 1700000004.5 : 1700000014.5;
    const std::string text = Render(r, c.previous);
    EXPECT_EQ(Value(text, "rate_crawler_last_success_timestamp_seconds"), c.last_success);
    EXPECT_EQ(Value(text, "rate_crawler_consecutive_failures"), c.in_a_row);
    EXPECT_EQ(Value(text, "rate_crawler_exit_status"), std::to_string(c.status));
  }
}

TEST(MetricsRender, EveryFigureOfTheRun) {
  metrics::Run r = MakeRun(1);
  r.counts = {.failed_attempts = 2, .records_read = 3, .changes_stored = 4,
              .messages_published = 5, .bus_failures = 6};
  const std::string text = Render(r, "");
  const std::pair<const char*, const char*> want[] = {
      {"rate_crawler_last_run_timestamp_seconds", "1700000004.500"},
      {"rate_crawler_run_duration_seconds", "4.250"},
      {"rate_crawler_failed_attempts", "2"},
      {"rate_crawler_records_read", "3"},
      {"rate_crawler_changes_stored", "4"},
      {"rate_crawler_messages_published", "5"},
      {"rate_crawler_bus_failures", "6"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(Value(text, name), value) << name;
}

// Prometheus' own linter reads the file as the exposition format.
TEST(MetricsRender, PromtoolAcceptsTheText) {
  testutil::TempDir dir;
  metrics::Run r = MakeRun(0);
  r.counts.records_read = 1;
  testutil::WriteFile(dir.File("in.prom"), Render(r, ""));
  const testutil::ProcResult p =
      testutil::Run({"/bin/sh", "-c", "promtool check metrics < " + dir.File("in.prom")}, {});
  EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_EQ(p.out + p.err, "");  // no lint remarks either
}

TEST(MetricsWrite, ReplacesTheFileWholeAndReadableByAll) {
  testutil::TempDir dir;
  ASSERT_TRUE(Write(dir.path(), MakeRun(0)).ok());
  ASSERT_TRUE(Write(dir.path(), MakeRun(1)).ok());
  EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"rate_crawler_apa.prom"});
  const std::string path = FilePath(dir.path(), "apa");
  const std::string text = testutil::ReadFile(path);
  EXPECT_EQ(Value(text, "rate_crawler_exit_status"), "1");
  EXPECT_EQ(Value(text, "rate_crawler_last_success_timestamp_seconds"), "1700000004.500");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(MetricsWrite, UnwritableDirectoryFailsAndLeavesNothing) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.File("plain"), "a file, not a directory");
  const std::string targets[] = {dir.File("plain"), dir.File("missing")};
  for (const std::string& target : targets) {
    base::Status st = Write(target, MakeRun(0));
    EXPECT_FALSE(st.ok()) << target;
    EXPECT_NE(st.message().find(target), std::string::npos) << st.message();
  }
  EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"plain"});
}

}  // namespace
}  // namespace metrics
