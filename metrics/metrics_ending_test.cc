// How the metrics file tells the ways a run ends, through the real binary:
// a launch that fails, the deadline, an ending signal, a kill; that what
// stands at the file's name never holds a run up; and that runs which
// overlap lose no update.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace {

using namespace std::chrono_literals;

// The value of `series` (labels after task="apa") in the file; -1 when
// it is not there.
double Sample(const std::string& text, const std::string& name, const std::string& more = "") {
  const std::string head = "\n" + name + "{task=\"apa\"" + more + "} ";
  const size_t at = ("\n" + text).find(head);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + head.size() - 1));
}
double Kind(const std::string& text, const std::string& kind) {
  return Sample(text, "rate_crawler_failed_runs_total", ",kind=\"" + kind + "\"");
}

class MetricsEnding : public ::testing::Test {
 protected:
  MetricsEnding() { pages_.Hang("/hang"); }

  // The settings of one run of task apa whose page never answers.
  testutil::EnvChanges Env(const testutil::EnvChanges& more = {}) {
    testutil::EnvChanges env = {{"WHO", "apa"},
                                {"DBURI", dir_.File("rates.db")},
                                {"NATSURI", nats_.url()},
                                {"APA", pages_.url("/hang")},
                                {"METRICS_DIR", metrics_.path()}};
    for (const auto& [k, v] : more) env[k] = v;
    return env;
  }
  std::unique_ptr<testutil::Child> Start(const testutil::EnvChanges& more = {}) {
    return std::make_unique<testutil::Child>(std::vector<std::string>{testutil::CrawlerBinary()},
                                             Env(more));
  }
  testutil::ProcResult Run(const testutil::EnvChanges& more, std::chrono::milliseconds timeout) {
    return testutil::Run({testutil::CrawlerBinary()}, Env(more), timeout);
  }
  std::string File() { return testutil::ReadFile(metrics::FilePath(metrics_.path(), "apa")); }

  double LastStart() {
    struct stat st;
    if (stat(metrics::FilePath(metrics_.path(), "apa").c_str(), &st) != 0) return 0;
    return Sample(File(), "rate_crawler_last_start_timestamp_seconds");
  }

  // Starts a run and waits until it has marked its start in the file.
  std::unique_ptr<testutil::Child> StartMarked() {
    const double before = LastStart();
    std::unique_ptr<testutil::Child> run = Start();
    for (int i = 0; i < 200 && LastStart() <= before; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GT(LastStart(), before) << "the run never marked its start";
    return run;
  }

  // Starts a run and waits until it has asked for its page: the read is
  // under way.
  std::unique_ptr<testutil::Child> StartReading() {
    const int before = pages_.hits("/hang");
    std::unique_ptr<testutil::Child> run = Start();
    for (int i = 0; i < 1200 && pages_.hits("/hang") <= before; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(pages_.hits("/hang"), before) << "the run never asked for its page";
    return run;
  }

  testutil::TempDir dir_, metrics_;
  testutil::NatsServer nats_;
  testutil::HttpServer pages_;
};

TEST_F(MetricsEnding, EachWayARunEndsHasItsKind) {
  // A browser that cannot start.
  // (Its page fails at once: the failed launch is told once the first
  // read ends.)
  const testutil::RefusedPort closed_port;
  const std::string closed = closed_port.url();
  testutil::ProcResult launch = Run({{"FIREFOX_PATH", "/bin/false"}, {"APA", closed}}, 3min);
  ASSERT_EQ(launch.exit_code, 1) << launch.out << launch.err;
  EXPECT_EQ(Kind(File(), "launch"), 1);

  // The deadline, on a page that never answers (long enough to pass during
  // the read rather than the start, even under the sanitizers).
  testutil::ProcResult deadline = Run({{"RUN_TIMEOUT", "10"}}, 3min);
  ASSERT_EQ(deadline.exit_code, 1) << deadline.out << deadline.err;
  EXPECT_EQ(Kind(File(), "deadline"), 1);
  EXPECT_EQ(Sample(File(), "rate_crawler_run_timeout_seconds"), 10);
  EXPECT_GE(Sample(File(), "rate_crawler_run_duration_seconds"), 10);

  // An ending signal.
  std::unique_ptr<testutil::Child> quit = StartReading();
  quit->Signal(SIGQUIT);
  testutil::ProcResult quitted = quit->Wait(2min);
  EXPECT_EQ(quitted.signal, SIGQUIT) << quitted.out << quitted.err;
  EXPECT_EQ(Kind(File(), "signal"), 1);
  EXPECT_EQ(Sample(File(), "rate_crawler_exit_status"), 128 + SIGQUIT);

  // A kill leaves the file as the start left it; the next run counts it.
  std::unique_ptr<testutil::Child> doomed = StartMarked();
  doomed->Signal(SIGKILL);
  (void)doomed->Wait(1min);
  EXPECT_EQ(Kind(File(), "killed"), 0);
  EXPECT_EQ(Sample(File(), "rate_crawler_runs_total"), 3);
  testutil::ProcResult next = Run({{"RUN_TIMEOUT", "x"}}, 1min);
  ASSERT_EQ(next.exit_code, 2) << next.out << next.err;
  const std::string text = File();
  EXPECT_EQ(Kind(text, "killed"), 1);
  EXPECT_EQ(Kind(text, "deadline"), 2);  // the setting that is not a number, too
  EXPECT_EQ(Sample(text, "rate_crawler_runs_total"), 5);
  EXPECT_EQ(Sample(text, "rate_crawler_consecutive_failures"), 5);
}

// A FIFO at the file's name: the run neither waits for a writer nor
// replaces it, whichever way it ends.
TEST_F(MetricsEnding, FifoAtTheFileHoldsNoRunUp) {
  const std::string fifo = metrics::FilePath(metrics_.path(), "apa");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const auto expect_untouched = [&](const testutil::ProcResult& r) {
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_NE(r.err.find("metrics: " + fifo + " is not a regular file"), std::string::npos)
        << r.err;
  };

  // An abort, before any browser.
  testutil::ProcResult aborted = Run({{"RUN_TIMEOUT", "x"}}, 30s);
  EXPECT_EQ(aborted.exit_code, 2) << aborted.err;
  expect_untouched(aborted);

  // The deadline.
  testutil::ProcResult late = Run({{"RUN_TIMEOUT", "10"}}, 90s);
  EXPECT_EQ(late.exit_code, 1) << late.err;
  EXPECT_EQ(testutil::LastLine(late).value("msg", ""), "run deadline passed");
  expect_untouched(late);

  // An ending signal.
  std::unique_ptr<testutil::Child> quit = StartReading();
  quit->Signal(SIGQUIT);
  testutil::ProcResult quitted = quit->Wait(90s);
  EXPECT_EQ(quitted.signal, SIGQUIT) << quitted.err;
  expect_untouched(quitted);
}

// The metrics lock held by another process the whole run, and held while
// that process keeps replacing the file: every wait for it counts against
// the run's deadline (the end gets its short grace past it), so the run
// ends by then, and says in one line that its metrics were not written.
TEST_F(MetricsEnding, LockedMetricsHoldNoRunPastItsDeadline) {
  constexpr int kTimeout = 2;
  struct Case {
    const char* name;
    bool replaced;
  };
  for (const Case& c : {Case{"held", false}, Case{"held while replaced", true}}) {
    SCOPED_TRACE(c.name);
    const std::string file = metrics::FilePath(metrics_.path(), "apa");
    const std::string lock = metrics_.path() + "/" + metrics::LockName("apa");
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::atomic<bool> done{false};
    std::thread replacer([&] {
      for (int i = 0; c.replaced && !done; ++i) {
        testutil::WriteFile(file + ".new", "# another writer " + std::to_string(i) + "\n");
        rename((file + ".new").c_str(), file.c_str());
        std::this_thread::sleep_for(100ms);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    testutil::ProcResult r = Run({{"RUN_TIMEOUT", std::to_string(kTimeout)}}, 3min);
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    replacer.join();
    close(fd);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(testutil::LastLine(r).value("msg", ""), "run deadline passed") << r.out;
    // A generous bound: the deadline, the end's grace, and time to end.
    EXPECT_LT(took, std::chrono::seconds(kTimeout + 2 + 10));
    // One line, for the end the lock was not had for (the start's says
    // nothing, as it always did).
    size_t lines = 0;
    for (size_t at = r.err.find("metrics: "); at != std::string::npos;
         at = r.err.find("metrics: ", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << r.err;
    EXPECT_NE(r.err.find("stayed locked by another process"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("up to the run's deadline"), std::string::npos) << r.err;
  }
}

// Runs of one task that overlap: each one's update is read and replaced
// under the lock, so none is lost.
TEST_F(MetricsEnding, OverlappingRunsLoseNoUpdate) {
  constexpr int kRuns = 40;
  std::vector<std::unique_ptr<testutil::Child>> runs;
  // Each aborts at once (RUN_TIMEOUT is no number), before any browser.
  for (int i = 0; i < kRuns; ++i) runs.push_back(Start({{"RUN_TIMEOUT", "x"}}));
  for (auto& r : runs) {
    testutil::ProcResult p = r->Wait(1min);
    EXPECT_EQ(p.exit_code, 2) << p.err;
    EXPECT_EQ(p.err.find("metrics:"), std::string::npos) << p.err;
  }
  const std::string text = File();
  EXPECT_EQ(Sample(text, "rate_crawler_runs_total"), kRuns) << text;
  EXPECT_EQ(Sample(text, "rate_crawler_consecutive_failures"), kRuns);
  EXPECT_EQ(Kind(text, "deadline"), kRuns);
  // None of them was taken for killed by another's start.
  EXPECT_EQ(Kind(text, "killed"), 0);
}

}  // namespace
