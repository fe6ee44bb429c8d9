// Failure snapshots of real crawls: the apa reader on pages that lost their
// figures, some of them hostile, through the binary. The first attempt runs
// on Chromium, the retry on Firefox; each leaves one snapshot.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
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

// Lines without their times (nor those of the records they print, nor the
// store's path), and without the snapshot lines.
std::vector<std::string> OtherLines(const ProcResult& r) {
  const std::regex record_time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? \+0000 UTC)");
  std::vector<std::string> out;
  for (nlohmann::json j : r.JSONLines()) {
    const std::string msg = j.value("msg", "");
    if (msg == "snapshot saved" || msg == "snapshot failed") continue;
    j.erase("time");
    if (msg == "opened database") j.erase("path");
    out.push_back(std::regex_replace(j.dump(), record_time, "TIME"));
  }
  return out;
}

struct Outcome {
  ProcResult result;
  std::vector<nlohmann::json> snapshot_lines;  // "snapshot saved" / "snapshot failed"
  std::vector<nlohmann::json> snapshots;       // the JSON files, oldest first
};

// Serves `pages` (path to body; the first is the reader's page, at the
// variable `var`), runs `task` with SNAPSHOT_DIR (nullopt: unset) and
// `env`, and checks what holds for every page: the run ended by itself with
// status `status`, and no process is left.
Outcome RunTask(Crawl& crawl, const std::string& task, const std::string& var, int status,
                const std::optional<std::string>& snapshot_dir,
                const std::vector<std::pair<std::string, std::string>>& pages,
                const testutil::EnvChanges& env = {}) {
  for (const auto& [path, body] : pages) {
    crawl.pages().Handle(path, [body = body](const HttpServer::Request&) {
      return HttpServer::Response{200, body};
    });
  }
  testutil::EnvChanges all = {{var, crawl.url(pages[0].first)}, {"SNAPSHOT_DIR", snapshot_dir}};
  for (const auto& [k, v] : env) all[k] = v;
  reliability::Tag tag;
  Outcome run;
  run.result =
      reliability::WaitCrawler(*reliability::StartCrawler(crawl, tag, task, all), tag, 10min);
  EXPECT_EQ(run.result.exit_code, status) << reliability::Describe(run.result);
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
  for (const nlohmann::json& j : run.result.JSONLines()) {
    const std::string msg = j.value("msg", "");
    if (msg == "snapshot saved" || msg == "snapshot failed") run.snapshot_lines.push_back(j);
  }
  if (!snapshot_dir || snapshot_dir->empty()) return run;
  const std::string task_dir = *snapshot_dir + "/" + task;
  for (const std::string& name : testutil::ListDir(task_dir)) {
    if (name.size() > 5 && name.substr(name.size() - 5) == ".json") {
      run.snapshots.push_back(nlohmann::json::parse(testutil::ReadFile(task_dir + "/" + name)));
    }
  }
  return run;
}

// The same for apa, whose pages all fail it: status 1.
Outcome RunApa(Crawl& crawl, const std::string& snapshot_dir,
               const std::vector<std::pair<std::string, std::string>>& pages,
               const testutil::EnvChanges& env = {}) {
  return RunTask(crawl, "apa", "APA", 1, snapshot_dir, pages, env);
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
    EXPECT_EQ(s["outcome"], "failed");
    EXPECT_FALSE(s["error"].get<std::string>().empty());
    // One run, one id; the reader's mobile page.
    EXPECT_TRUE(std::regex_match(s.value("run", ""), std::regex("[0-9a-f]{32}"))) << s["run"];
    EXPECT_EQ(s["run"], run.snapshots[0]["run"]);
    EXPECT_EQ(s["viewport"], nlohmann::json({{"width", 412}, {"height", 915}}));
    EXPECT_EQ(s.value("user_agent", "").rfind("Mozilla/5.0 (", 0), 0u) << s["user_agent"];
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
  ASSERT_NO_FATAL_FAILURE(CheckSnapshots(run, dir.path()));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(run.snapshot_lines[i]["msg"], "snapshot saved");
    const nlohmann::json& s = run.snapshots[i];
    EXPECT_EQ(s["requested_url"], crawl.url("/apa/changed.html"));
    EXPECT_EQ(s["final_url"], crawl.url("/apa/changed.html"));
    EXPECT_EQ(s["status"], 200);
    EXPECT_EQ(s["error"].get<std::string>().rfind("apa: institution not parsed: ", 0), 0u);
    EXPECT_TRUE(s["step"].is_null()) << s["step"];  // the reader's own finding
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
  ASSERT_NO_FATAL_FAILURE(CheckSnapshots(run, dir.path()));
  for (const nlohmann::json& s : run.snapshots) {
    ASSERT_EQ(s["log"].size(), 1u) << s["log"];
    EXPECT_EQ(s["log"][0]["msg"], "could not get info");
    EXPECT_EQ(s["log"][0]["scrapper"], "apap");
    // Where it went, what failed, and that no answer came.
    EXPECT_EQ(s["requested_url"], refused);
    EXPECT_NE(s["final_url"], refused);
    EXPECT_TRUE(s["status"].is_null());
    EXPECT_EQ(s["unknown"]["status"], "no response to the main document");
    EXPECT_EQ(s["step"], nlohmann::json({{"action", "goto"}, {"url", refused}, {"error", s["error"]}}));
    ASSERT_EQ(s["failed_requests"].size(), 1u) << s["failed_requests"];
    EXPECT_EQ(s["failed_requests"][0]["url"], refused);
  }
}

// The page's own troubles: its console errors and the requests that got
// no answer, as each engine words them.
TEST(SnapshotCrawl, ConsoleErrorsAndFailedRequests) {
  Crawl crawl;
  testutil::TempDir dir;
  const testutil::RefusedPort refused;
  const std::string page = Replaced(
      WithScript("console.error('rates widget: no data'); undefinedRates();"), "</body>",
      "<img src=\"" + refused.url() + "logo.png\"></body>");
  const Outcome run = RunApa(crawl, dir.path(), {{"/apa/troubled.html", page}});
  ASSERT_NO_FATAL_FAILURE(CheckSnapshots(run, dir.path()));
  for (const nlohmann::json& s : run.snapshots) {
    SCOPED_TRACE(s.value("engine", ""));
    EXPECT_EQ(s["status"], 200);
    const std::string errors = s["console_errors"].dump();
    EXPECT_NE(errors.find("rates widget: no data"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Uncaught ReferenceError"), std::string::npos) << errors;
    ASSERT_EQ(s["failed_requests"].size(), 1u) << s["failed_requests"];
    EXPECT_EQ(s["failed_requests"][0]["url"], refused.url() + "logo.png");
  }
}

// A page that reports far too much: one 21 MiB console error, and 100
// failed requests with 250 KB addresses. Each snapshot JSON still parses,
// stays under its cap and counts what it left out.
TEST(SnapshotCrawl, OversizedReportStaysWholeJSON) {
  Crawl crawl;
  testutil::TempDir dir;
  const testutil::RefusedPort refused;
  const std::string page =
      WithScript("console.error('e'.repeat(21 * 1024 * 1024));"
                 "for (let i = 0; i < 100; ++i) {"
                 "  const img = document.createElement('img');"
                 "  img.src = '" + refused.url() + "' + i + '/' + 'a'.repeat(250000);"
                 "  document.body.appendChild(img);"
                 "}");
  const Outcome run = RunApa(crawl, dir.path(), {{"/apa/noisy.html", page}});
  const std::string task_dir = dir.path() + "/apa";
  size_t parsed = 0;
  for (const std::string& name : testutil::ListDir(task_dir)) {
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    SCOPED_TRACE(name);
    const std::string text = testutil::ReadFile(task_dir + "/" + name);
    EXPECT_LE(text.size(), 20u << 20);
    const nlohmann::json s = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(s.is_discarded()) << text.substr(0, 300);
    ++parsed;
    EXPECT_GE(s["left_out"].value("texts_cut", 0), 1) << s["left_out"] << s["notes"];
    EXPECT_FALSE(s["notes"].empty());
    if (s["console_errors"].is_array()) {
      ASSERT_FALSE(s["console_errors"].empty());
      EXPECT_LT(s["console_errors"][0].get<std::string>().size(), 1u << 20);
    }
  }
  EXPECT_EQ(parsed, 2u) << reliability::Describe(run.result);
}

// A page address with a user name and a password: the password is in no
// file the run wrote (the store, the snapshots, the metrics) and in no
// line of its output, and the snapshots are not world-readable.
TEST(SnapshotCrawl, NoPagePasswordInAnythingTheRunWrote) {
  Crawl crawl;
  const std::string snaps = crawl.dir().File("snapshots");
  const std::string metrics = crawl.dir().File("metrics");
  ASSERT_EQ(mkdir(metrics.c_str(), 0755), 0);
  std::string url = crawl.url("/apa/changed.html");
  url.replace(0, std::string("http://").size(), "http://user:PagePass77@");
  // The bus's address with a password too (the test's server asks none).
  std::string bus = crawl.nats().url();
  bus.replace(0, std::string("nats://").size(), "nats://bus:BusPass77@");
  const Outcome run = RunApa(crawl, snaps, {{"/apa/changed.html", Changed()}},
                             {{"APA", url}, {"METRICS_DIR", metrics}, {"NATSURI", bus}});
  ASSERT_EQ(run.snapshots.size(), 2u) << reliability::Describe(run.result);
  EXPECT_EQ(run.snapshots[0]["requested_url"], crawl.url("/apa/changed.html"));
  size_t files = 0;
  for (const char* secret : {"PagePass77", "BusPass77"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(run.result.out.find(secret), std::string::npos) << run.result.out;
    EXPECT_EQ(run.result.err.find(secret), std::string::npos) << run.result.err;
    files = 0;
    for (const std::filesystem::directory_entry& e :
         std::filesystem::recursive_directory_iterator(crawl.dir().path())) {
      if (!e.is_regular_file()) continue;
      ++files;
      EXPECT_EQ(testutil::ReadFile(e.path()).find(secret), std::string::npos) << e.path();
    }
  }
  EXPECT_GE(files, 8u);  // the store, 2 x 3 snapshot files, the metrics
  for (const std::string& p : {snaps, snaps + "/apa"}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << p;
  }
  for (const std::string& name : testutil::ListDir(snaps + "/apa")) {
    struct stat st;
    ASSERT_EQ(stat((snaps + "/apa/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
  }
}

// The general table's good page is kept as the task's last success; a
// success that read no row leaves a snapshot beside it and keeps it. The
// lines and the status of such runs are those of runs without snapshots.
TEST(SnapshotCrawl, GeneralTableKeepsItsLastGoodPageAndSnapshotsAnEmptyOne) {
  Crawl crawl;
  testutil::TempDir dir;
  const std::string good = SamplePage("inf");
  // The rows are there, but none has its name where the reader looks.
  const std::string nameless =
      std::regex_replace(good, std::regex("class=\"nombre\""), "class=\"name\"");
  ASSERT_NE(nameless, good);

  const Outcome first = RunTask(crawl, "inf", "GENERAL", 0, dir.path(), {{"/inf/good.html", good}});
  EXPECT_TRUE(first.snapshot_lines.empty()) << reliability::Describe(first.result);
  EXPECT_EQ(testutil::ListDir(dir.File("inf")), std::vector<std::string>{"last-success.html"});
  const std::string kept = testutil::ReadFile(dir.File("inf/last-success.html"));
  EXPECT_NE(kept.find("Banco Vimenca"), std::string::npos);

  const Outcome empty =
      RunTask(crawl, "inf", "GENERAL", 0, dir.path(), {{"/inf/nameless.html", nameless}});
  ASSERT_EQ(empty.snapshot_lines.size(), 1u) << reliability::Describe(empty.result);
  EXPECT_EQ(empty.snapshot_lines[0]["msg"], "snapshot saved");
  ASSERT_EQ(empty.snapshots.size(), 1u);
  const nlohmann::json& s = empty.snapshots[0];
  EXPECT_EQ(s["outcome"], "empty");
  EXPECT_EQ(s["engine"], "chromium");
  EXPECT_EQ(s["attempt"], "first");
  EXPECT_TRUE(s["error"].is_null());
  EXPECT_EQ(s["final_url"], crawl.url("/inf/nameless.html"));
  EXPECT_EQ(s["status"], 200);
  const std::string html = testutil::ReadFile(dir.File("inf/" + s["files"]["html"].get<std::string>()));
  EXPECT_NE(html.find("class=\"name\""), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(dir.File("inf/last-success.html")), kept);
  EXPECT_EQ(testutil::ListDir(dir.File("inf")).size(), 4u);

  const Outcome without =
      RunTask(crawl, "inf", "GENERAL", 0, std::nullopt, {{"/inf/nameless.html", nameless}});
  EXPECT_EQ(OtherLines(empty.result), OtherLines(without.result));

  // A good page that cannot be kept costs one WARN line, and nothing else.
  testutil::WriteFile(dir.File("plain"), "a file where the directory should be");
  const Outcome unkept =
      RunTask(crawl, "inf", "GENERAL", 0, dir.File("plain"), {{"/inf/good.html", good}});
  ASSERT_EQ(unkept.snapshot_lines.size(), 1u) << reliability::Describe(unkept.result);
  EXPECT_EQ(unkept.snapshot_lines[0]["level"], "WARN");
  EXPECT_EQ(unkept.snapshot_lines[0]["error"].get<std::string>().rfind("last-success.html: ", 0), 0u)
      << unkept.snapshot_lines[0];
  const Outcome unkept_without =
      RunTask(crawl, "inf", "GENERAL", 0, std::nullopt, {{"/inf/good.html", good}});
  EXPECT_EQ(OtherLines(unkept.result), OtherLines(unkept_without.result));
  // The good run again, on a store of its own as the first had.
  Crawl fresh;
  const Outcome good_without =
      RunTask(fresh, "inf", "GENERAL", 0, std::nullopt, {{"/inf/good.html", good}});
  EXPECT_EQ(OtherLines(first.result), OtherLines(good_without.result));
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
  ASSERT_NO_FATAL_FAILURE(CheckSnapshots(run, dir.path()));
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
