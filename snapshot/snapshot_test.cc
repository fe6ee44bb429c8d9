// Saving snapshots on a real file system: names, the JSON, the size cap,
// retention, and directories that cannot be written.
#include "snapshot/snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testutil/testutil.h"

namespace snapshot {
namespace {

Snapshot Sample(int64_t second) {
  Snapshot s;
  s.task = "bcd";
  s.engine = browser::Engine::kFirefox;
  s.retry = true;
  s.url = "http://127.0.0.1:1/bcd/sample.html";
  s.time = base::Time::FromUnix(1766218503 + second, 123456789);
  s.error = "Timeout 30000ms exceeded.";
  s.lines = {R"({"time":"t","level":"ERROR","msg":"could not get info","scrapper":"bcd"})",
             "not a JSON line"};
  s.html = std::string("<html><body>no figures</body></html>");
  s.png = std::string("\x89PNG\r\n\x1a\n", 8);
  return s;
}

TEST(SnapshotSave, ThreeFilesNamedByTimeAndEngine) {
  testutil::TempDir root;
  const Settings settings{root.File("snaps"), 20};
  base::Result<std::string> path = Save(settings, Sample(0));
  ASSERT_TRUE(path.ok()) << path.status.message();
  const std::string stem = "20251220T081503.123456Z-firefox";
  EXPECT_EQ(path.value, root.File("snaps/bcd/" + stem + ".json"));
  EXPECT_EQ(testutil::ListDir(root.File("snaps/bcd")),
            (std::vector<std::string>{stem + ".html", stem + ".json", stem + ".png"}));
  EXPECT_EQ(testutil::ReadFile(root.File("snaps/bcd/" + stem + ".html")),
            "<html><body>no figures</body></html>");
  EXPECT_EQ(testutil::ReadFile(root.File("snaps/bcd/" + stem + ".png")).size(), 8u);

  const nlohmann::json j = nlohmann::json::parse(testutil::ReadFile(path.value));
  EXPECT_EQ(j["task"], "bcd");
  EXPECT_EQ(j["engine"], "firefox");
  EXPECT_EQ(j["attempt"], "retry");
  EXPECT_EQ(j["url"], "http://127.0.0.1:1/bcd/sample.html");
  EXPECT_EQ(j["time"], "2025-12-20T08:15:03.123456789Z");
  EXPECT_EQ(j["error"], "Timeout 30000ms exceeded.");
  EXPECT_EQ(j["files"]["html"], stem + ".html");
  EXPECT_EQ(j["files"]["png"], stem + ".png");
  EXPECT_EQ(j["notes"], nlohmann::json::array());
  ASSERT_EQ(j["log"].size(), 2u);
  EXPECT_EQ(j["log"][0]["msg"], "could not get info");
  EXPECT_EQ(j["log"][1], "not a JSON line");
}

// What the page did not give, or gave too much of, is said in the JSON.
TEST(SnapshotSave, MissingAndOversizedParts) {
  struct Case {
    const char* name;
    base::Result<std::string> html;
    base::Result<std::string> png;
    size_t html_bytes;  // 0: no file
    size_t png_bytes;
    std::vector<std::string> notes;
  };
  const std::string big(kMaxFileBytes + 5, 'x');
  const base::Status timeout = base::Status::Error("Timeout 2500ms exceeded.");
  const Case cases[] = {
      {"content timed out", timeout, std::string("png"), 0, 3,
       {"html not taken: Timeout 2500ms exceeded."}},
      {"both missing", timeout, timeout, 0, 0,
       {"html not taken: Timeout 2500ms exceeded.",
        "screenshot not taken: Timeout 2500ms exceeded."}},
      {"html over the cap", big, std::string("png"), kMaxFileBytes, 3,
       {"html cut to 20971520 of 20971525 bytes"}},
      {"screenshot over the cap", std::string("<p>"), big, 3, kMaxFileBytes,
       {"screenshot cut to 20971520 of 20971525 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    Snapshot s = Sample(0);
    s.html = c.html;
    s.png = c.png;
    base::Result<std::string> path = Save({root.path(), 20}, s);
    ASSERT_TRUE(path.ok()) << path.status.message();
    const std::string stem = root.File("bcd/20251220T081503.123456Z-firefox");
    struct stat st;
    for (const auto& [ext, bytes] : {std::pair{".html", c.html_bytes}, {".png", c.png_bytes}}) {
      const bool exists = stat((stem + ext).c_str(), &st) == 0;
      EXPECT_EQ(exists, bytes != 0) << ext;
      if (exists) {
        EXPECT_EQ(static_cast<size_t>(st.st_size), bytes) << ext;
      }
    }
    const nlohmann::json j = nlohmann::json::parse(testutil::ReadFile(path.value));
    EXPECT_EQ(j["notes"], c.notes);
    EXPECT_EQ(j["files"]["html"].is_null(), c.html_bytes == 0);
    EXPECT_EQ(j["files"]["png"].is_null(), c.png_bytes == 0);
  }
}

TEST(SnapshotSave, KeepsTheNewestPerTaskAndNothingElseIsTouched) {
  testutil::TempDir root;
  const Settings settings{root.path(), 3};
  ASSERT_EQ(mkdir(root.File("bcd").c_str(), 0755), 0);
  // Not snapshots, though they look close to it.
  const std::vector<std::string> foreign = {"README", "00000000T000000.000000Z-lynx.html",
                                            "x.json"};
  for (const std::string& f : foreign) testutil::WriteFile(root.File("bcd/" + f), "keep me");
  // Another task's snapshots count for that task only.
  Snapshot other = Sample(0);
  other.task = "apa";
  ASSERT_TRUE(Save(settings, other).ok());
  // Saved out of time order: retention goes by the time in the name.
  for (int second : {4, 0, 3, 1, 2}) {
    Snapshot s = Sample(second);
    s.engine = second % 2 ? browser::Engine::kWebKit : browser::Engine::kChromium;
    ASSERT_TRUE(Save(settings, s).ok()) << second;
  }
  std::vector<std::string> want = {
      "00000000T000000.000000Z-lynx.html",
      "20251220T081505.123456Z-chromium.html", "20251220T081505.123456Z-chromium.json",
      "20251220T081505.123456Z-chromium.png",
      "20251220T081506.123456Z-webkit.html", "20251220T081506.123456Z-webkit.json",
      "20251220T081506.123456Z-webkit.png",
      "20251220T081507.123456Z-chromium.html", "20251220T081507.123456Z-chromium.json",
      "20251220T081507.123456Z-chromium.png",
      "README", "x.json"};
  EXPECT_EQ(testutil::ListDir(root.File("bcd")), want);
  EXPECT_EQ(testutil::ListDir(root.File("apa")).size(), 3u);
}

// A directory that cannot be used fails the save and leaves nothing: a
// plain file where a directory should be, a missing parent, and a task
// directory that is a link to somewhere else. SNAPSHOT_DIR itself may be
// a link.
TEST(SnapshotSave, UnusableDirectoriesFailAndWriteNothing) {
  testutil::TempDir root;
  testutil::WriteFile(root.File("plain"), "x");
  ASSERT_EQ(mkdir(root.File("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.File("linked").c_str(), 0755), 0);
  ASSERT_EQ(symlink(root.File("elsewhere").c_str(), root.File("linked/bcd").c_str()), 0);
  const std::string dirs[] = {root.File("plain"), root.File("no/such/parent"),
                              root.File("linked")};
  for (const std::string& dir : dirs) {
    base::Result<std::string> path = Save({dir, 20}, Sample(0));
    EXPECT_FALSE(path.ok()) << dir;
    EXPECT_EQ(path.value, "");
  }
  EXPECT_EQ(testutil::ListDir(root.File("elsewhere")), std::vector<std::string>{});
  EXPECT_EQ(testutil::ListDir(root.path()), (std::vector<std::string>{"elsewhere", "linked", "plain"}));

  // SNAPSHOT_DIR itself may be a link: the operator put it there.
  ASSERT_EQ(symlink(root.File("elsewhere").c_str(), root.File("chosen").c_str()), 0);
  EXPECT_TRUE(Save({root.File("chosen"), 20}, Sample(0)).ok());
  EXPECT_EQ(testutil::ListDir(root.File("elsewhere")), std::vector<std::string>{"bcd"});
}

TEST(SnapshotSettings, KeepFromItsText) {
  const std::pair<const char*, size_t> cases[] = {
      {"", 20}, {"5", 5}, {"1", 1}, {"0", 20}, {"-3", 20}, {"3x", 20}, {" 4", 20},
      {"99999999999", 20},
  };
  for (const auto& [text, keep] : cases) {
    const Settings s = Settings::From("/var/snaps", text);
    EXPECT_EQ(s.keep, keep) << '"' << text << '"';
    EXPECT_EQ(s.dir, "/var/snaps");
  }
}

}  // namespace
}  // namespace snapshot
