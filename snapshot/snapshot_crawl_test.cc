// Failure snapshots of real crawls: the apa reader on pages that lost their
// figures, some of them hostile, through the binary. The first attempt runs
// on Chromium, the retry on Firefox; each leaves one snapshot.

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "reliability/harness.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace {

using testutil::Replaced;
using testutil::SamplePage;
using testutil::Crawl;
using testutil::HttpServer;
using testutil::ProcResult;
using namespace std::chrono_literals;

const std::string kBuy = "<span id=\"currency-buy-USD\">RD$ 58.50</span>";
// The page as a site that changed its figures' format gives it: the buy
// figure reads as zero, so the attempt fails at once.
std::string Changed() {
  return Replaced(SamplePage("apa"), kBuy, "<span id=\"currency-buy-USD\">RD$ --</span>");
}
std::string WithScript(const std::string& script) {
  return Replaced(Changed(), "</body>", "<script>" + script + "</script></body>");
}

// Lines without their times (nor those of the records they print), and
// without the snapshot lines.
std::vector<std::string> OtherLines(const ProcResult& r) {
  const std::regex record_time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? \+0000 UTC)");
  std::vector<std::string> out;
  for (nlohmann::json j : r.JSONLines()) {
    const std::string msg = j.value("msg", "");
    if (msg == "snapshot saved" || msg == "snapshot failed") continue;
    j.erase("time");
    out.push_back(std::regex_replace(j.dump(), record_time, "TIME"));
  }
  return out;
}

struct Outcome {
  ProcResult result;
  std::vector<nlohmann::json> snapshot_lines;  // "snapshot saved" / "snapshot failed"
  std::vector<nlohmann::json> snapshots;       // the JSON files, oldest first
};

// Serves `pages` (path to body; the first is the reader's), runs apa with
// SNAPSHOT_DIR and `env`, and checks what holds for every page: the run
// ended by itself with status 1, and no process is left.
Outcome RunApa(Crawl& crawl, const std::string& snapshot_dir,
           const std::vector<std::pair<std::string, std::string>>& pages,
           const testutil::EnvChanges& env = {}) {
  for (const auto& [path, body] : pages) {
    crawl.pages().Handle(path, [body = body](const HttpServer::Request&) {
      return HttpServer::Response{200, body};
    });
  }
  testutil::EnvChanges all = {{"APA", crawl.url(pages[0].first)}, {"SNAPSHOT_DIR", snapshot_dir}};
  for (const auto& [k, v] : env) all[k] = v;
  reliability::Tag tag;
  Outcome run;
  run.result =
      reliability::WaitCrawler(*reliability::StartCrawler(crawl, tag, "apa", all), tag, 10min);
  EXPECT_EQ(run.result.exit_code, 1) << reliability::Describe(run.result);
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
  for (const nlohmann::json& j : run.result.JSONLines()) {
    const std::string msg = j.value("msg", "");
    if (msg == "snapshot saved" || msg == "snapshot failed") run.snapshot_lines.push_back(j);
  }
  for (const std::string& name : testutil::ListDir(snapshot_dir + "/apa")) {
    if (name.size() > 5 && name.substr(name.size() - 5) == ".json") {
      run.snapshots.push_back(
          nlohmann::json::parse(testutil::ReadFile(snapshot_dir + "/apa/" + name)));
    }
  }
  return run;
}

// One snapshot per failed attempt, taken before its page closed, written
// as the lines say; what the page could not give is noted, never fatal.
void CheckSnapshots(const Outcome& run, const std::string& dir) {
  ASSERT_EQ(run.snapshot_lines.size(), 2u) << reliability::Describe(run.result);
  ASSERT_EQ(run.snapshots.size(), 2u);
  const char* engines[] = {"chromium", "firefox"};
  const char* attempts[] = {"first", "retry"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(engines[i]);
    const nlohmann::json& line = run.snapshot_lines[i];
    const nlohmann::json& s = run.snapshots[i];
    EXPECT_EQ(s["task"], "apa");
    EXPECT_EQ(s["engine"], engines[i]);
    EXPECT_EQ(s["attempt"], attempts[i]);
    EXPECT_FALSE(s["error"].get<std::string>().empty());
    if (line["msg"] == "snapshot saved") {
      EXPECT_EQ(line["level"], "INFO");
      EXPECT_TRUE(s["notes"].empty()) << s["notes"];
    } else {
      EXPECT_EQ(line["level"], "WARN");
      EXPECT_FALSE(line["error"].get<std::string>().empty());
    }
    const std::string path = line.value("path", "");
    EXPECT_EQ(path.rfind(dir + "/apa/", 0), 0u) << path;
    for (const char* part : {"html", "png"}) {
      if (s["files"][part].is_null()) continue;
      const std::string file = testutil::ReadFile(dir + "/apa/" + s["files"][part].get<std::string>());
      EXPECT_FALSE(file.empty()) << part;
      if (std::string(part) == "png") {
        EXPECT_EQ(file.substr(0, 4), "\x89PNG");
      }
    }
  }
  // The first attempt's failure is the one the runner logged.
  std::string logged;
  for (const nlohmann::json& j : run.result.JSONLines()) {
    if (j.value("level", "") == "ERROR" && j.contains("parser")) logged = j.value("msg", "");
  }
  EXPECT_EQ(run.snapshots[0]["error"], logged);
}

TEST(SnapshotCrawl, ChangedPageOnChromiumThenFirefox) {
  Crawl crawl;
  testutil::TempDir dir;
  const Outcome run = RunApa(crawl, dir.path(), {{"/apa/changed.html", Changed()}});
  CheckSnapshots(run, dir.path());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(run.snapshot_lines[i]["msg"], "snapshot saved");
    const nlohmann::json& s = run.snapshots[i];
    EXPECT_EQ(s["url"], crawl.url("/apa/changed.html"));
    EXPECT_EQ(s["error"].get<std::string>().rfind("apa: institution not parsed: ", 0), 0u);
    const std::string html =
        testutil::ReadFile(dir.File("apa/" + s["files"]["html"].get<std::string>()));
    EXPECT_NE(html.find("RD$ --"), std::string::npos);
  }
  // Files are named by time and engine only, so a listing sorts by time.
  const std::vector<std::string> names = testutil::ListDir(dir.File("apa"));
  ASSERT_EQ(names.size(), 6u);
  EXPECT_NE(names[0].find("-chromium."), std::string::npos);
  EXPECT_NE(names[5].find("-firefox."), std::string::npos);
}

// The attempt's own lines are in its snapshot, and only its own.
TEST(SnapshotCrawl, RefusedPageKeepsTheAttemptsLines) {
  Crawl crawl;
  testutil::TempDir dir;
  const testutil::RefusedPort refused_port;
  const std::string refused = refused_port.url();
  const Outcome run = RunApa(crawl, dir.path(), {{"/unused", ""}}, {{"APA", refused}});
  CheckSnapshots(run, dir.path());
  for (const nlohmann::json& s : run.snapshots) {
    ASSERT_EQ(s["log"].size(), 1u) << s["log"];
    EXPECT_EQ(s["log"][0]["msg"], "could not get info");
    EXPECT_EQ(s["log"][0]["scrapper"], "apap");
  }
}

// Hostile pages: each attempt still leaves one snapshot or one WARN line,
// and the run ends as it would without snapshots.
struct Hostile {
  const char* name;
  std::vector<std::pair<std::string, std::string>> pages;
  bool hang_away = false;
};

std::vector<Hostile> HostileCases() {
  const std::string filler = "<div hidden>" + std::string(10 << 20, 'x') + "</div>";
  return {
      {"TenMegabytesOfHTML",
       {{"/apa/big.html", Replaced(Changed(), "</body>", filler + "</body>")}}},
      {"NavigatesAwayToAPageThatNeverAnswers",
       {{"/apa/leaving.html",
         WithScript("addEventListener('load', function () {"
                    " setTimeout(function () { location.replace('/apa/never'); }, 50); });")}},
       true},
      {"AlertLeftOpen",
       {{"/apa/alert.html",
         WithScript("addEventListener('load', function () {"
                    " setInterval(function () { alert('again'); }, 100); });")}}},
      {"StillLoading",
       {{"/apa/loading.html",
         WithScript("addEventListener('load', function () { setTimeout(function () {"
                    " document.open(); document.write('<p>half a page'); }, 50); });")}}},
      {"ScriptSpinsForeverOncePressed",
       {{"/apa/spin.html",
         WithScript("document.getElementById('exchangesRates').addEventListener('click',"
                    " function () { setTimeout(function () { for (;;) {} }, 0); });")}}},
  };
}

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class SnapshotHostile : public testing::TestWithParam<Hostile> {};

TEST_P(SnapshotHostile, OneSnapshotOrWarningPerAttempt) {
  Crawl crawl;
  if (GetParam().hang_away) crawl.pages().Hang("/apa/never");
  testutil::TempDir dir;
  const Outcome run = RunApa(crawl, dir.path(), GetParam().pages);
  CheckSnapshots(run, dir.path());
}

INSTANTIATE_TEST_SUITE_P(Pages, SnapshotHostile, testing::ValuesIn(HostileCases()),
                         [](const testing::TestParamInfo<Hostile>& p) { return p.param.name; });

// A directory that cannot be written: each attempt logs why, and nothing
// else of the run changes.
TEST(SnapshotCrawl, UnwritableDirectoryChangesNothingElse) {
  Crawl crawl;
  testutil::TempDir dir;
  testutil::WriteFile(dir.File("plain"), "a file where the directory should be");
  const Outcome with = RunApa(crawl, dir.File("plain"), {{"/apa/changed.html", Changed()}});
  const Outcome without = RunApa(crawl, "", {{"/apa/changed.html", Changed()}});
  ASSERT_EQ(with.snapshot_lines.size(), 2u) << reliability::Describe(with.result);
  for (const nlohmann::json& line : with.snapshot_lines) {
    EXPECT_EQ(line["msg"], "snapshot failed");
    EXPECT_EQ(line["level"], "WARN");
    EXPECT_NE(line["error"].get<std::string>().find(dir.File("plain")), std::string::npos);
  }
  EXPECT_TRUE(without.snapshot_lines.empty());
  EXPECT_EQ(OtherLines(with.result), OtherLines(without.result));
  EXPECT_EQ(with.result.exit_code, without.result.exit_code);
  EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"plain"});
}

TEST(SnapshotCrawl, KeepsTheNewestPerTask) {
  Crawl crawl;
  testutil::TempDir dir;
  std::vector<std::string> all;
  for (int i = 0; i < 2; ++i) {
    const Outcome run = RunApa(crawl, dir.path(), {{"/apa/changed.html", Changed()}},
                               {{"SNAPSHOT_KEEP", "3"}});
    for (const nlohmann::json& line : run.snapshot_lines) all.push_back(line.value("path", ""));
  }
  ASSERT_EQ(all.size(), 4u);
  std::vector<std::string> want;
  for (size_t i = 1; i < 4; ++i) {
    const std::string name = all[i].substr(all[i].rfind('/') + 1);
    const std::string stem = name.substr(0, name.size() - 5);
    for (const char* ext : {".html", ".json", ".png"}) want.push_back(stem + ext);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(testutil::ListDir(dir.File("apa")), want);
}

}  // namespace
