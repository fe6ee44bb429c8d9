// The shipped systemd units must load cleanly: `systemd-analyze verify`
// reports every unknown key, bad value and missing binary.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace {

const char* kAnalyze = "/usr/bin/systemd-analyze";

// `text` with every line starting with `key=` set to `key=value`.
std::string SetKey(std::string text, const std::string& key, const std::string& value) {
  size_t pos = 0;
  int found = 0;
  while ((pos = text.find("\n" + key + "=", pos)) != std::string::npos) {
    const size_t start = pos + 1;
    const size_t end = text.find('\n', start);
    text.replace(start, end - start, key + "=" + value);
    pos = start;
    ++found;
  }
  EXPECT_GT(found, 0) << "no " << key << "= in the unit";
  return text;
}

TEST(SystemdUnits, VerifyCleanForEveryTask) {
  if (!std::filesystem::exists(kAnalyze)) GTEST_SKIP() << "systemd-analyze is not installed";
  testutil::TempDir dir;
  const std::string src = testutil::SourceDir() + "/deploy/systemd/";
  // The binary and the settings file live elsewhere in production; point
  // them at files that exist here so that verify checks the rest.
  std::string binary = testutil::CrawlerBinary();
  if (!std::filesystem::exists(binary)) binary = "/bin/true";
  testutil::WriteFile(dir.File("env"), testutil::ReadFile(src + "env.example"));
  std::string service = testutil::ReadFile(src + "rate-crawler@.service");
  ASSERT_FALSE(service.empty());
  service = SetKey(service, "ExecStart", binary);
  service = SetKey(service, "EnvironmentFile", dir.File("env"));
  testutil::WriteFile(dir.File("rate-crawler@.service"), service);
  const std::string timer = testutil::ReadFile(src + "rate-crawler@.timer");
  ASSERT_FALSE(timer.empty());
  testutil::WriteFile(dir.File("rate-crawler@.timer"), timer);

  std::vector<std::string> argv = {kAnalyze, "verify"};
  for (const char* task : {"apa", "bcd", "brd", "bnc", "vimenca", "bhd", "bpd", "scotia", "inf"}) {
    argv.push_back(dir.File(std::string("rate-crawler@") + task + ".service"));
    argv.push_back(dir.File(std::string("rate-crawler@") + task + ".timer"));
  }
  const testutil::ProcResult r = testutil::Run(argv, {}, std::chrono::minutes(1));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Unknown keys and bad values are only warnings to verify: any output
  // counts as a fault.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

// The settings file is read by systemd (EnvironmentFile=) and sourced by
// the shell in the cron example, so every assignment must mean the same to
// both: check that a shell reads back what the file holds.
TEST(SystemdUnits, EnvironmentExampleReadsTheSameInAShell) {
  const std::string file = testutil::SourceDir() + "/deploy/systemd/env.example";
  const testutil::ProcResult r = testutil::Run(
      {"/bin/sh", "-c", "set -a; . \"$0\" && printf '%s' \"$DBURI\"", file}, {},
      std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "/var/lib/rate-crawler/rates.db?_pragma=busy_timeout(10000)&_pragma=journal_mode(WAL)&_txlock=immediate")
      << r.err;
}

}  // namespace
