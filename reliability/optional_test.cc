// The optional settings (a run deadline, the metrics file and its push to
// a Pushgateway, failure snapshots and their count, phase times, the
// browsers' start-up cache)
// change nothing when they are not given: the same lines in the same
// order, the same rows, the same messages, the same exit status, and no
// file beside the store. Given, they add their own files and "snapshot"
// lines and nothing else, on a first run as on the next, which starts
// from what the first one kept.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability/harness.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace reliability {
namespace {

using nlohmann::json;
using testutil::Crawl;
using testutil::EnvChanges;
using testutil::ProcResult;

const char* const kOptional[] = {"RUN_TIMEOUT",    "METRICS_DIR",   "SNAPSHOT_DIR",
                                 "SNAPSHOT_KEEP",  "CRAWLER_PHASES", "BROWSER_CACHE",
                                 "METRICS_PUSHGATEWAY"};

// The lines without what differs from run to run (times, the store's path),
// and without the snapshot lines that only a given SNAPSHOT_DIR writes.
std::vector<json> Comparable(const ProcResult& r) {
  std::vector<json> out;
  for (json line : r.JSONLines()) {
    const std::string msg = line.value("msg", "");
    if (msg == "snapshot saved" || msg == "snapshot failed") continue;
    line.erase("time");
    if (msg == "opened database") line.erase("path");
    if (line.contains("value") && line["value"].is_object()) line["value"].erase("parsed");
    out.push_back(line);
  }
  return out;
}

// What the bus carried, without the records' times.
std::vector<json> ComparableMessages(Crawl& crawl, size_t expected) {
  std::vector<json> out = crawl.JSONMessages(expected);
  for (json& m : out) {
    for (const char* side : {"before", "after"}) {
      if (m["data"].contains(side) && m["data"][side].is_object()) m["data"][side].erase("parsed");
    }
  }
  return out;
}

// Everything in `dir` but the store's own files.
std::vector<std::string> OtherFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("rates.db")) out.push_back(name);
  }
  return out;
}

struct Outcome {
  ProcResult run;
  std::vector<json> messages;
  std::vector<testutil::Reading> rows;
  std::vector<std::string> other_files;
};

Outcome Crawled(const std::string& page, const EnvChanges& settings, size_t messages) {
  Crawl crawl;
  EnvChanges env = settings;
  if (!page.empty()) env["APA"] = page;
  else env["APA"] = crawl.url("/apa/sample.html");
  Outcome o;
  o.run = crawl.Run("apa", env);
  o.messages = ComparableMessages(crawl, messages);
  o.rows = testutil::StoredReadings(crawl.db_path());
  o.other_files = OtherFiles(crawl.dir().path());
  return o;
}

struct Case {
  const char* name;
  bool page_refused;
  int exit_code;
  size_t messages;
  std::vector<std::string> msgs;  // the lines' messages, in order; empty: not pinned
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OptionalSettings : public ::testing::TestWithParam<Case> {};

TEST_P(OptionalSettings, UnsetChangeNothingAndGivenAddOnlyTheirOwn) {
  const Case& c = GetParam();
  // One refused address for both runs, so the error texts match.
  const testutil::RefusedPort refused;
  const std::string page = c.page_refused ? refused.url() : "";

  EnvChanges off;
  for (const char* name : kOptional) off[name] = std::nullopt;
  const Outcome unset = Crawled(page, off, c.messages);
  ASSERT_EQ(unset.run.exit_code, c.exit_code) << Describe(unset.run);
  EXPECT_EQ(unset.messages.size(), c.messages);
  EXPECT_TRUE(unset.other_files.empty()) << unset.other_files.front();
  EXPECT_EQ(unset.run.err.find("phase "), std::string::npos) << unset.run.err;
  if (!c.msgs.empty()) {
    std::vector<std::string> msgs;
    for (const json& line : Comparable(unset.run)) msgs.push_back(line["msg"]);
    EXPECT_EQ(msgs, c.msgs) << unset.run.out;
  }
  for (const json& line : Comparable(unset.run)) EXPECT_NE(line["msg"], "snapshot saved");

  testutil::TempDir dirs;
  const testutil::Pushgateway gateway;
  const EnvChanges settings = {{"RUN_TIMEOUT", "600"},
                               {"METRICS_DIR", dirs.path()},
                               {"METRICS_PUSHGATEWAY", gateway.url()},
                               {"SNAPSHOT_DIR", dirs.path()},
                               {"SNAPSHOT_KEEP", "3"},
                               {"BROWSER_CACHE", dirs.File("cache")}};
  const std::string kept = dirs.File("cache/firefox-profile");
  struct stat first_kept = {};
  for (const char* run : {"first", "next"}) {
    SCOPED_TRACE(run);
    const Outcome given = Crawled(page, settings, c.messages);
    EXPECT_EQ(given.run.exit_code, unset.run.exit_code) << Describe(given.run);
    EXPECT_EQ(Comparable(given.run), Comparable(unset.run)) << given.run.out;
    EXPECT_EQ(given.messages, unset.messages);
    EXPECT_EQ(given.rows, unset.rows);
    EXPECT_TRUE(given.other_files.empty()) << given.other_files.front();
    EXPECT_EQ(given.run.err.find("warning"), std::string::npos) << given.run.err;
    EXPECT_TRUE(std::filesystem::exists(dirs.File("rate_crawler_apa.prom")));
    EXPECT_NE(gateway.Text().find("job=\"rate_crawler\",task=\"apa\""), std::string::npos)
        << gateway.Text();
    // The first run keeps the driver's compiled code, Firefox's caches and
    // settings database, GStreamer's registry and Mesa's shaders, and
    // nothing else; the next one starts from them and so keeps
    // no new Firefox copy.
    std::vector<std::string> cached;
    for (const auto& e : std::filesystem::directory_iterator(dirs.File("cache"))) {
      cached.push_back(e.path().filename().string());
    }
    std::sort(cached.begin(), cached.end());
    EXPECT_EQ(cached, (std::vector<std::string>{"driver-code", "firefox-profile",
                                                "gstreamer-registry.bin", "mesa-shader-cache"}));
    EXPECT_FALSE(std::filesystem::is_empty(dirs.File("cache/driver-code")));
    EXPECT_TRUE(std::filesystem::exists(kept + "/compatibility.ini"));
    EXPECT_FALSE(std::filesystem::is_empty(kept + "/startupCache"));
    // The remote-settings database, under the name this Firefox gives it.
    EXPECT_TRUE(std::filesystem::exists(
        kept + "/storage/permanent/chrome/idb/3870112724rsegmnoittet-es.sqlite"));
    struct stat now = {};
    ASSERT_EQ(stat(kept.c_str(), &now), 0);
    if (first_kept.st_ino == 0) {
      first_kept = now;
    } else {
      EXPECT_EQ(now.st_ino, first_kept.st_ino);
    }
  }
}

// A cache directory that is not safe to hold code (another user could
// write it) is not used: one warning on standard error, and the run is
// otherwise the same.
TEST(BrowserCache, AnUnsafeDirectoryIsSaidOnceAndChangesNothingElse) {
  testutil::TempDir dirs;
  std::filesystem::create_directory(dirs.File("shared"));
  std::filesystem::permissions(dirs.File("shared"), std::filesystem::perms::all);
  const Outcome o = Crawled("", {{"BROWSER_CACHE", dirs.File("shared")}}, 1);
  EXPECT_EQ(o.run.exit_code, 0) << Describe(o.run);
  std::vector<std::string> msgs;
  for (const json& line : Comparable(o.run)) msgs.push_back(line["msg"]);
  EXPECT_EQ(msgs, (std::vector<std::string>{"opened database", "parsed", "getting latest",
                                            "adding new item to table: ", "executed",
                                            "SUCCESS - task executed"}));
  EXPECT_EQ(o.run.err, "warning: BROWSER_CACHE \"" + dirs.File("shared") + "\" not used: " +
                           dirs.File("shared") + ": writable by other users\n");
  EXPECT_TRUE(std::filesystem::is_empty(dirs.File("shared")));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, OptionalSettings,
    ::testing::Values(
        Case{"FirstSighting", false, 0, 1,
             {"opened database", "parsed", "getting latest", "adding new item to table: ",
              "executed", "SUCCESS - task executed"}},
        Case{"BothAttemptsFail", true, 1, 0, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
