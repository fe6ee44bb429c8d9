// Run metrics pushed to Debian's prometheus-pushgateway by real crawls: the
// same series as the metrics file, the counters rising from run to run
// with or without the file, and a gateway that cannot be reached costing
// one line and never the run.
#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "metrics/push.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace {

using namespace std::chrono_literals;

// The samples of an exposition text, series → value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

class MetricsPush : public ::testing::Test {
 protected:
  testutil::ProcResult Run(const testutil::EnvChanges& more) {
    testutil::EnvChanges env = {{"APA", crawl_.url("/apa/sample.html")}};
    for (const auto& [k, v] : more) env[k] = v;
    return crawl_.Run("apa", env, 3min);
  }

  testutil::Crawl crawl_;
  testutil::TempDir dir_;
};

// With the file as well: what the gateway holds of the group is the file's
// every sample, after each run.
TEST_F(MetricsPush, PushesTheFilesSeries) {
  testutil::Pushgateway gateway;
  ASSERT_NE(gateway.Text(), "") << "the gateway did not start";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const testutil::ProcResult r =
        Run({{"METRICS_DIR", dir_.path()}, {"METRICS_PUSHGATEWAY", gateway.url()}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("metrics:"), std::string::npos) << r.err;
    const std::string file = testutil::ReadFile(metrics::FilePath(dir_.path(), "apa"));
    const std::map<std::string, double> pushed =
        Samples(metrics::GroupText(gateway.Text(), "apa"));
    EXPECT_EQ(pushed, Samples(file));
    EXPECT_EQ(pushed.at("rate_crawler_runs_total{task=\"apa\"}"), run);
    // Grouped as job rate_crawler, task apa.
    EXPECT_NE(gateway.Text().find("rate_crawler_runs_total{instance=\"\",job=\"rate_crawler\","
                                  "task=\"apa\"} " + std::to_string(run) + "\n"),
              std::string::npos)
        << gateway.Text();
  }
}

// With no file, the gateway's copy carries the counters and the carried
// figures from one run to the next.
TEST_F(MetricsPush, CountersRiseAcrossRunsWithoutAFile) {
  testutil::Pushgateway gateway;
  ASSERT_NE(gateway.Text(), "") << "the gateway did not start";
  std::map<std::string, double> first;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The third is ended by its deadline, on a page that never answers: it
    // is still told, and counts as a failure.
    testutil::EnvChanges env = {{"METRICS_PUSHGATEWAY", gateway.url()}};
    if (run == 3) {
      crawl_.pages().Hang("/hang");
      env["APA"] = crawl_.url("/hang");
      env["RUN_TIMEOUT"] = "10";
    }
    const testutil::ProcResult r = Run(env);
    ASSERT_EQ(r.exit_code, run == 3 ? 1 : 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("metrics:"), std::string::npos) << r.err;
    const std::map<std::string, double> s = Samples(metrics::GroupText(gateway.Text(), "apa"));
    ASSERT_FALSE(s.empty()) << gateway.Text();
    EXPECT_EQ(s.at("rate_crawler_runs_total{task=\"apa\"}"), run);
    EXPECT_EQ(s.at("rate_crawler_records_read_total{task=\"apa\"}"), run == 1 ? 1 : 2);
    EXPECT_EQ(s.at("rate_crawler_consecutive_failures{task=\"apa\"}"), run == 3 ? 1 : 0);
    if (run == 1) {
      first = s;
    } else {
      // The first run stays the first; each start is the run's own.
      EXPECT_EQ(s.at("rate_crawler_first_run_timestamp_seconds{task=\"apa\"}"),
                first.at("rate_crawler_first_run_timestamp_seconds{task=\"apa\"}"));
      EXPECT_GT(s.at("rate_crawler_last_start_timestamp_seconds{task=\"apa\"}"),
                first.at("rate_crawler_last_start_timestamp_seconds{task=\"apa\"}"));
    }
  }
  const std::map<std::string, double> s = Samples(metrics::GroupText(gateway.Text(), "apa"));
  double failed = 0;
  for (const auto& [series, v] : s) {
    if (series.rfind("rate_crawler_failed_runs_total{", 0) == 0) failed += v;
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(s.at("rate_crawler_failed_runs_total{task=\"apa\",kind=\"deadline\"}"), 1);
}

// A gateway that refuses, or is no http:// address: one line on standard
// error, and the run as it would be without the setting.
TEST_F(MetricsPush, AFailedPushCostsOneLineNotTheRun) {
  const testutil::RefusedPort refused;
  for (const std::string& url :
       {"http://127.0.0.1:" + std::to_string(refused.port()), std::string("pushgateway:9091")}) {
    SCOPED_TRACE(url);
    for (const bool file : {false, true}) {
      SCOPED_TRACE(file ? "with the file" : "without");
      testutil::EnvChanges env = {{"METRICS_PUSHGATEWAY", url}};
      if (file) env["METRICS_DIR"] = dir_.path();
      const testutil::ProcResult r = Run(env);
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(testutil::LastLine(r).value("msg", ""), "SUCCESS - task executed");
      size_t lines = 0;
      std::istringstream in(r.err);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("metrics: pushgateway " + url + ": ", 0) == 0) ++lines;
      }
      EXPECT_EQ(lines, 1u) << r.err;
    }
  }
}

}  // namespace
