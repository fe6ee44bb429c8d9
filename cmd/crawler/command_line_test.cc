// The crawler's command line and task names, through the binary: --help and
// --version start nothing, other arguments change nothing, and a WHO that
// names no task gets a metrics file of its own and is said when the general
// table runs.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/version.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace {

using namespace std::chrono_literals;

// Settings of a real run, all pointing into `dir`.
testutil::EnvChanges RunSettings(const testutil::TempDir& dir) {
  return {{"WHO", "apa"},
          {"DBURI", dir.File("rates.db")},
          {"NATSURI", "nats://127.0.0.1:" + std::to_string(testutil::FreePort())},
          {"APA", "http://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/"},
          {"METRICS_DIR", dir.File("metrics")},
          {"SNAPSHOT_DIR", dir.File("snapshots")},
          {"BROWSER_CACHE", dir.File("cache")}};
}

testutil::ProcResult Crawler(const std::vector<std::string>& args, const testutil::EnvChanges& env) {
  std::vector<std::string> argv = {testutil::CrawlerBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv, env, 3min);
}

TEST(CommandLine, HelpAndVersionPrintAndStartNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string starts;  // what standard output starts with
  };
  const Case cases[] = {
      {{"--help"}, "Usage: crawler [--help | --version]\n"},
      {{"--version"}, std::string("crawler ") + base::kVersion + "\n"},
      {{"now", "--version", "--help"}, std::string("crawler ") + base::kVersion + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testutil::TempDir dir;
    ASSERT_EQ(mkdir(dir.File("metrics").c_str(), 0755), 0);
    const testutil::ProcResult r = Crawler(c.args, RunSettings(dir));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, c.starts.size()), c.starts) << r.out;
    EXPECT_EQ(r.err, "");
    // No store, no metrics file, no snapshot, no cache: nothing written.
    EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"metrics"});
    EXPECT_EQ(testutil::ListDir(dir.File("metrics")), std::vector<std::string>{});
  }
  // The version alone, on one line.
  testutil::TempDir dir;
  EXPECT_EQ(Crawler({"--version"}, RunSettings(dir)).out,
            std::string("crawler ") + base::kVersion + "\n");
}

// Any other argument is ignored: the run goes as it does without one (here
// to its abort on a deadline that is not a number).
TEST(CommandLine, OtherArgumentsAreIgnored) {
  testutil::TempDir dir;
  testutil::EnvChanges env = RunSettings(dir);
  env["RUN_TIMEOUT"] = "soon";
  const testutil::ProcResult plain = Crawler({}, env);
  ASSERT_EQ(plain.exit_code, 2) << plain.err;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help=yes"}, {"help"}, {"--HELP"}, {"--versions"}, {"-V"}, {""}}) {
    SCOPED_TRACE(args[0]);
    const testutil::ProcResult r = Crawler(args, env);
    EXPECT_EQ(r.exit_code, plain.exit_code);
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.err, plain.err);
  }
}

// The metrics file a WHO value gets, even when the run then aborts (where
// nothing is said about the WHO: the general table does not run).
TEST(TaskNames, WhoThatNamesNoTaskKeepsToItsOwnFile) {
  struct Case {
    std::optional<std::string> who;
    std::string file;  // rate_crawler_<file>.prom
  };
  const std::string long_who(300, 'x');
  const Case cases[] = {
      {std::nullopt, "inf"},
      {"", "inf"},
      {"inf", "inf"},
      {"brd", "brd"},
      {"apa", "apa"},
      {"bdr", "bdr"},
      {"APA", "APA"},
      {"apa ", "apa_20"},
      {"../inf", "_2e_2e_2finf"},
      {"a_b", "a_5fb"},
      {"ñ", "_c3_b1"},
      {long_who, std::string(40, 'x') + "_"},  // then the hash
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who ? "\"" + *c.who + "\"" : "unset");
    testutil::TempDir dir;
    ASSERT_EQ(mkdir(dir.File("metrics").c_str(), 0755), 0);
    // The general table's own file, which no other WHO may touch.
    const std::string inf_file = dir.File("metrics/rate_crawler_inf.prom");
    const std::string kept = "rate_crawler_runs_total{task=\"inf\"} 99\n";
    if (c.file != "inf") testutil::WriteFile(inf_file, kept);

    testutil::EnvChanges env = RunSettings(dir);
    env["WHO"] = c.who;
    env["RUN_TIMEOUT"] = "soon";  // aborts before any browser, metrics written
    const testutil::ProcResult r = Crawler({}, env);
    EXPECT_EQ(r.exit_code, 2) << r.err;

    EXPECT_EQ(r.err.find("names no task"), std::string::npos) << r.err;
    std::vector<std::string> files;
    for (const std::string& f : testutil::ListDir(dir.File("metrics"))) {
      if (f.size() > 5 && f.compare(f.size() - 5, 5, ".prom") == 0 && f != "rate_crawler_inf.prom") {
        files.push_back(f);
      }
    }
    if (c.file == "inf") {
      EXPECT_EQ(files, std::vector<std::string>{});
      EXPECT_NE(testutil::ReadFile(inf_file).find("rate_crawler_runs_total{task=\"inf\"} 1\n"),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(testutil::ReadFile(inf_file), kept);
    ASSERT_EQ(files.size(), 1u);
    const std::string& name = files[0];
    EXPECT_EQ(name.substr(0, 13 + c.file.size()), "rate_crawler_" + c.file) << name;
    EXPECT_LE(name.size(), 13u + 64u + 5u) << name;
    // The file names the run the same way, as its task label.
    const std::string label = name.substr(13, name.size() - 13 - 5);
    EXPECT_NE(testutil::ReadFile(dir.File("metrics/" + name))
                  .find("rate_crawler_runs_total{task=\"" + label + "\"} 1\n"),
              std::string::npos);
  }
}

// A WHO that names no task still runs the general table, with the same
// lines as an unset WHO but for the final line's "name".
TEST(TaskNames, WhoThatNamesNoTaskRunsTheGeneralTable) {
  std::vector<nlohmann::json> lines[2];
  const std::optional<std::string> whos[] = {std::nullopt, "bdr"};
  for (int i = 0; i < 2; ++i) {
    testutil::Crawl crawl;
    const testutil::ProcResult r = crawl.Run(whos[i], {{"GENERAL", crawl.url("/inf/sample.html")}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("WHO \"bdr\" names no task: running the general table (inf)\n") !=
                  std::string::npos,
              i == 1)
        << r.err;
    lines[i] = r.JSONLines();
    for (nlohmann::json& l : lines[i]) {
      l.erase("time");
      if (l.value("msg", "") == "opened database") l.erase("path");  // each its own store
      if (l.value("msg", "") == "SUCCESS - task executed") l["name"] = "(as given)";
    }
    EXPECT_EQ(testutil::LastLine(r).value("name", "?"), whos[i].value_or(""));
  }
  // The rows come in the page's order, so the lines match one for one.
  EXPECT_EQ(lines[0], lines[1]);
}

// A run that ends before the general table runs (on a store it cannot open,
// or a driver it cannot start) says nothing about the WHO, whose line would
// be false there; the same run with the general table running says it.
TEST(TaskNames, WhoThatNamesNoTaskIsSaidOnlyWhenTheGeneralTableRuns) {
  struct Case {
    const char* name;
    const char* variable;  // set to a path under "/nonexistent"
    int exit_code;
  };
  const Case cases[] = {
      {"store that cannot open", "DBURI", 2},
      {"driver that cannot start", "NODE", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::EnvChanges env = RunSettings(dir);
    env["WHO"] = "bdr";
    env[c.variable] = std::string("/nonexistent/") + c.variable;
    const testutil::ProcResult r = Crawler({}, env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(r.err.find("names no task"), std::string::npos) << r.err;
  }
}

}  // namespace
