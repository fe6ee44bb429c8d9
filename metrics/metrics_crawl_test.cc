// The metrics file of real crawls, read the way Prometheus reads it: through
// Debian's node exporter and its textfile collector, scraped over HTTP.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "metrics/metrics.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace {

// prometheus-node-exporter with only its textfile collector, on a free
// loopback port.
class Exporter {
 public:
  explicit Exporter(const std::string& dir)
      : port_(testutil::FreePort()),
        child_({"/usr/bin/prometheus-node-exporter", "--collector.disable-defaults",
                "--collector.textfile", "--collector.textfile.directory=" + dir,
                "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
               {}) {}

  // The text of /metrics; empty when the exporter does not answer.
  std::string Text() {
    httplib::Client client("127.0.0.1", port_);
    // Up to ten seconds for the exporter to start listening.
    for (int i = 0; i < 100; ++i) {
      if (auto res = client.Get("/metrics"); res && res->status == 200) return res->body;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

  // Every rate_crawler_ sample of `task`: name → value.
  std::map<std::string, double> Scrape(const std::string& task) {
    const std::string text = Text();
    EXPECT_NE(text, "") << "the exporter did not answer";
    // The collector says whether it could read every file.
    EXPECT_NE(text.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << text;
    std::map<std::string, double> out;
    const std::string label = "{task=\"" + task + "\"} ";
    size_t pos = 0;
    while ((pos = text.find("\nrate_crawler_", pos)) != std::string::npos) {
      const size_t eol = text.find('\n', pos + 1);
      const std::string line = text.substr(pos + 1, eol - pos - 1);
      pos = eol;
      const size_t at = line.find(label);
      if (at == std::string::npos) continue;
      out[line.substr(0, at)] = std::stod(line.substr(at + label.size()));
    }
    return out;
  }

 private:
  int port_;
  testutil::Child child_;
};

double Now() { return metrics::Now(); }

std::string ClosedPortPage() {
  return "http://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/";
}

TEST(MetricsCrawl, SuccessThenFailureKeepsTheLastSuccess) {
  testutil::Crawl crawl;
  testutil::TempDir dir;
  Exporter exporter(dir.path());

  const double before = Now();
  testutil::ProcResult ok = crawl.Run(
      "apa", {{"APA", crawl.url("/apa/sample.html")}, {"METRICS_DIR", dir.path()}});
  const double after = Now();
  ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  std::map<std::string, double> m = exporter.Scrape("apa");
  const double ended = m["rate_crawler_last_run_timestamp_seconds"];
  EXPECT_GE(ended, before - 0.001);
  EXPECT_LE(ended, after + 0.001);
  EXPECT_EQ(m["rate_crawler_last_success_timestamp_seconds"], ended);
  EXPECT_GT(m["rate_crawler_run_duration_seconds"], 0);
  EXPECT_LE(m["rate_crawler_run_duration_seconds"], after - before + 0.001);
  const std::map<std::string, double> counts = {
      {"rate_crawler_exit_status", 0},   {"rate_crawler_consecutive_failures", 0},
      {"rate_crawler_failed_attempts", 0}, {"rate_crawler_records_read", 1},
      {"rate_crawler_changes_stored", 1}, {"rate_crawler_messages_published", 1},
      {"rate_crawler_bus_failures", 0},
  };
  for (const auto& [name, value] : counts) EXPECT_EQ(m[name], value) << name;

  // The page's server is gone: both attempts fail.
  testutil::ProcResult failed =
      crawl.Run("apa", {{"APA", ClosedPortPage()}, {"METRICS_DIR", dir.path()}});
  ASSERT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  m = exporter.Scrape("apa");
  EXPECT_GT(m["rate_crawler_last_run_timestamp_seconds"], ended);
  EXPECT_EQ(m["rate_crawler_last_success_timestamp_seconds"], ended);
  const std::map<std::string, double> failed_counts = {
      {"rate_crawler_exit_status", 1},   {"rate_crawler_consecutive_failures", 1},
      {"rate_crawler_failed_attempts", 2}, {"rate_crawler_records_read", 0},
      {"rate_crawler_changes_stored", 0}, {"rate_crawler_messages_published", 0},
  };
  for (const auto& [name, value] : failed_counts) EXPECT_EQ(m[name], value) << name;

  // Runs that abort: a database that cannot be opened, and an empty bus
  // address met at the first record. The file still tells.
  const testutil::EnvChanges aborts[] = {{{"DBURI", dir.path()}},
                                         {{"NATSURI", ""}, {"APA", crawl.url("/apa/sample.html")}}};
  double in_a_row = 1;
  for (const testutil::EnvChanges& env : aborts) {
    testutil::EnvChanges all = env;
    all["METRICS_DIR"] = dir.path();
    testutil::ProcResult aborted = crawl.Run("apa", all);
    ASSERT_EQ(aborted.exit_code, 2) << aborted.out << aborted.err;
    m = exporter.Scrape("apa");
    EXPECT_EQ(m["rate_crawler_exit_status"], 2);
    EXPECT_EQ(m["rate_crawler_consecutive_failures"], ++in_a_row);
    EXPECT_EQ(m["rate_crawler_last_success_timestamp_seconds"], ended);
  }
}

// Bus failures leave the run's lines and status alone; only the metrics
// show them.
TEST(MetricsCrawl, BusThatRefusesIsCounted) {
  testutil::Crawl crawl;
  testutil::TempDir dir;
  Exporter exporter(dir.path());
  const std::string closed = "nats://127.0.0.1:" + std::to_string(testutil::FreePort());
  testutil::ProcResult r = crawl.Run("scotia", {{"SCOTIA", crawl.url("/scotia/sample.html")},
                                                {"NATSURI", closed},
                                                {"METRICS_DIR", dir.path()}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::map<std::string, double> m = exporter.Scrape("scotia");
  const std::map<std::string, double> want = {
      {"rate_crawler_records_read", 2},       {"rate_crawler_changes_stored", 2},
      {"rate_crawler_messages_published", 0}, {"rate_crawler_bus_failures", 2},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(m[name], value) << name;
}

// A metrics directory that cannot be written changes nothing of the run
// but a line on standard error.
TEST(MetricsCrawl, UnwritableDirectoryLeavesTheRunAsItWas) {
  testutil::Crawl crawl;
  testutil::TempDir dir;
  testutil::WriteFile(dir.File("plain"), "a file where the directory should be");
  const std::string page = ClosedPortPage();
  testutil::ProcResult plain = crawl.Run("apa", {{"APA", page}});
  testutil::ProcResult with = crawl.Run("apa", {{"APA", page}, {"METRICS_DIR", dir.File("plain")}});
  EXPECT_EQ(with.exit_code, plain.exit_code);
  // The same lines but for their times.
  std::vector<nlohmann::json> a = with.JSONLines(), b = plain.JSONLines();
  ASSERT_EQ(a.size(), b.size()) << with.out;
  for (size_t i = 0; i < a.size(); ++i) {
    a[i].erase("time");
    b[i].erase("time");
    EXPECT_EQ(a[i], b[i]);
  }
  EXPECT_EQ(plain.err.find("metrics:"), std::string::npos);
  EXPECT_NE(with.err.find("metrics: creating a file in " + dir.File("plain")), std::string::npos)
      << with.err;
}

}  // namespace
