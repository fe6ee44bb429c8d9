// The metrics file of real crawls, read the way Prometheus reads it: through
// Debian's node exporter and its textfile collector, scraped over HTTP.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/version.h"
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

  // Every rate_crawler_ sample of `task`: the name, with the labels other
  // than task ("rate_crawler_failed_runs_total{kind=\"parse\"}"), → value.
  std::map<std::string, double> Scrape(const std::string& task) {
    const std::string text = Text();
    EXPECT_NE(text, "") << "the exporter did not answer";
    // The collector says whether it could read every file.
    EXPECT_NE(text.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << text;
    std::map<std::string, double> out;
    const std::string label = "task=\"" + task + "\"";
    size_t pos = 0;
    while ((pos = text.find("\nrate_crawler_", pos)) != std::string::npos) {
      const size_t eol = text.find('\n', pos + 1);
      std::string line = text.substr(pos + 1, eol - pos - 1);
      pos = eol;
      const size_t at = line.find(label);
      if (at == std::string::npos) continue;
      // The exporter sorts the labels: task may come first or last.
      size_t cut = at, len = label.size();
      if (line[at + len] == ',') {
        ++len;
      } else if (line[at - 1] == ',') {
        --cut;
        ++len;
      }
      line.erase(cut, len);
      const size_t blank = line.rfind(' ');
      std::string series = line.substr(0, blank);
      if (series.size() >= 2 && series.compare(series.size() - 2, 2, "{}") == 0) {
        series.resize(series.size() - 2);
      }
      out[series] = std::stod(line.substr(blank + 1));
    }
    return out;
  }

 private:
  int port_;
  testutil::Child child_;
};

std::string Failed(const std::string& kind) {
  return "rate_crawler_failed_runs_total{kind=\"" + kind + "\"}";
}

// The failed runs counted under each kind; kinds with none are left out.
std::map<std::string, double> FailureKinds(const std::map<std::string, double>& m) {
  std::map<std::string, double> out;
  for (const char* k : {"launch", "navigation", "parse", "store", "bus", "deadline", "signal",
                        "killed"}) {
    auto it = m.find(Failed(k));
    EXPECT_NE(it, m.end()) << k;
    if (it != m.end() && it->second != 0) out[k] = it->second;
  }
  return out;
}

double Now() { return metrics::Now(); }

std::string ClosedPortPage() {
  return "http://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/";
}

// The apa sample page with its buy figure gone, as when the site changes.
std::string ChangedApaPage() {
  return testutil::Replaced(testutil::SamplePage("apa"),
                            "<span id=\"currency-buy-USD\">RD$ 58.50</span>",
                            "<span id=\"currency-buy-USD\">RD$ --</span>");
}

// Prometheus' linter on the file as the crawler left it.
void ExpectLintClean(const std::string& path) {
  const testutil::ProcResult p = testutil::Run(
      {"/bin/sh", "-c", "\"$0\" check metrics < \"$1\"", testutil::NeedTool("promtool"), path},
      {});
  EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_EQ(p.out + p.err, "");
}

TEST(MetricsCrawl, CountersRiseAcrossRunsAndKeepTheLastSuccess) {
  testutil::Crawl crawl;
  testutil::TempDir dir;
  Exporter exporter(dir.path());

  const double before = Now();
  testutil::ProcResult ok = crawl.Run(
      "apa", {{"APA", crawl.url("/apa/sample.html")}, {"METRICS_DIR", dir.path()}});
  const double after = Now();
  ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.err.find("metrics:"), std::string::npos) << ok.err;
  ExpectLintClean(metrics::FilePath(dir.path(), "apa"));
  std::map<std::string, double> m = exporter.Scrape("apa");
  const double ended = m["rate_crawler_last_run_timestamp_seconds"];
  EXPECT_GE(ended, before - 0.001);
  EXPECT_LE(ended, after + 0.001);
  EXPECT_EQ(m["rate_crawler_last_success_timestamp_seconds"], ended);
  EXPECT_GT(m["rate_crawler_run_duration_seconds"], 0);
  EXPECT_LE(m["rate_crawler_run_duration_seconds"], after - before + 0.001);
  const double first_run = m["rate_crawler_first_run_timestamp_seconds"];
  EXPECT_GE(first_run, before - 0.001);
  EXPECT_LE(m["rate_crawler_last_start_timestamp_seconds"], ended);
  EXPECT_EQ(m[std::string("rate_crawler_build_info{version=\"") + base::kVersion + "\"}"], 1);
  const std::map<std::string, double> counts = {
      {"rate_crawler_exit_status", 0},      {"rate_crawler_consecutive_failures", 0},
      {"rate_crawler_failed_attempts", 0},  {"rate_crawler_records_read", 1},
      {"rate_crawler_changes_stored", 1},   {"rate_crawler_messages_published", 1},
      {"rate_crawler_bus_failures", 0},     {"rate_crawler_runs_total", 1},
      {"rate_crawler_records_read_total", 1}, {"rate_crawler_changes_stored_total", 1},
      {"rate_crawler_messages_published_total", 1}, {"rate_crawler_pending_messages", 0},
  };
  for (const auto& [name, value] : counts) EXPECT_EQ(m[name], value) << name;
  EXPECT_EQ(FailureKinds(m), (std::map<std::string, double>{}));

  // Then runs that fail, each in a part of its own; the counters go on.
  crawl.pages().Handle("/apa/changed.html", [](const testutil::HttpServer::Request&) {
    return testutil::HttpServer::Response{200, ChangedApaPage()};
  });
  struct Case {
    const char* name;
    testutil::EnvChanges env;
    int status;
    const char* kind;
  };
  const Case cases[] = {
      {"the page's server is gone", {{"APA", ClosedPortPage()}}, 1, "navigation"},
      {"the page lost its figure", {{"APA", crawl.url("/apa/changed.html")}}, 1, "parse"},
      {"a database that cannot be opened", {{"DBURI", dir.path()}}, 2, "store"},
      {"an empty bus address, met at the first record",
       {{"NATSURI", ""}, {"APA", crawl.url("/apa/sample.html")}}, 2, "bus"},
  };
  std::map<std::string, double> kinds;
  double runs = 1, in_a_row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::EnvChanges env = c.env;
    env["METRICS_DIR"] = dir.path();
    testutil::ProcResult r = crawl.Run("apa", env);
    ASSERT_EQ(r.exit_code, c.status) << r.out << r.err;
    m = exporter.Scrape("apa");
    kinds[c.kind] += 1;
    EXPECT_EQ(FailureKinds(m), kinds);
    EXPECT_EQ(m["rate_crawler_runs_total"], ++runs);
    EXPECT_EQ(m["rate_crawler_exit_status"], c.status);
    EXPECT_EQ(m["rate_crawler_consecutive_failures"], ++in_a_row);
    EXPECT_EQ(m["rate_crawler_last_success_timestamp_seconds"], ended);
    EXPECT_EQ(m["rate_crawler_first_run_timestamp_seconds"], first_run);
    EXPECT_EQ(m["rate_crawler_records_read_total"], c.kind == std::string("bus") ? 2 : 1);
  }
  // Two attempts of each failed read, and the attempt that met the empty address.
  EXPECT_EQ(m["rate_crawler_failed_attempts_total"], 5);
  ExpectLintClean(metrics::FilePath(dir.path(), "apa"));
}

// Bus failures leave the run's status alone (each message kept pending
// says so in a WARN line); the metrics count them and the messages kept.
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
      {"rate_crawler_bus_failures_total", 2},  {"rate_crawler_pending_messages", 2},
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
  const std::string said = "metrics: opening the directory " + dir.File("plain");
  const size_t at = with.err.find(said);
  EXPECT_NE(at, std::string::npos) << with.err;
  EXPECT_EQ(with.err.find(said, at + 1), std::string::npos) << "said more than once: " << with.err;
}

}  // namespace
