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

// Runs Save, SaveLastSuccess and Settings::From and compares what is on disk, and the JSON parsed
// back from it, with exact values. Sample supplies the usual input: a failed Firefox retry with
// every part present, which a test then alters where it needs to. Its argument shifts the time in
// seconds and with it the file name, so Sample(0) is saved under 20251220T081503 and Sample(2)
// under 20251220T081505. Tests that write make their own TempDir, so none depends on what another
// left.
Snapshot Sample(int64_t second) {
  Snapshot s;
  s.run = "0123456789abcdef0123456789abcdef";
  s.task = "bcd";
  s.engine = browser::Engine::kFirefox;
  s.retry = true;
  s.requested_url = "http://127.0.0.1:1/bcd/sample.html";
  s.url = std::string("http://127.0.0.1:1/bcd/sample.html");
  // 1766218503 is 2025-12-20 08:15:03 UTC. With nine different digits in the nanoseconds the two
  // renderings can be told apart: the file name stops at .123456, the JSON keeps .123456789.
  s.time = base::Time::FromUnix(1766218503 + second, 123456789);
  s.error = "Timeout 30000ms exceeded.";
  s.options.user_agent = "Mozilla/5.0 (Linux; Android 13) test";
  s.options.viewport_width = 412;
  s.options.viewport_height = 915;
  s.report.status = 200;
  s.report.console_errors = std::vector<std::string>{"Uncaught TypeError: boom"};
  s.report.failed_requests =
      std::vector<browser::FailedRequest>{{"http://127.0.0.1:1/x.png", "net::ERR_CONNECTION_REFUSED"}};
  // One line parses as JSON and the other does not: the first must come back as an object in log,
  // the second as a plain string.
  s.lines = {R"({"time":"t","level":"ERROR","msg":"could not get info","scrapper":"bcd"})",
             "not a JSON line"};
  s.html = std::string("<html><body>no figures</body></html>");
  s.png = std::string("\x89PNG\r\n\x1a\n", 8);
  return s;
}

TEST(SnapshotSave, ThreeFilesNamedByTimeAndEngine) {
  testutil::TempDir root;
  // The directory snaps does not exist yet, so Save has to make both it and bcd below it.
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
  EXPECT_EQ(j["run"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(j["task"], "bcd");
  EXPECT_EQ(j["engine"], "firefox");
  EXPECT_EQ(j["attempt"], "retry");
  EXPECT_EQ(j["outcome"], "failed");
  EXPECT_EQ(j["requested_url"], "http://127.0.0.1:1/bcd/sample.html");
  EXPECT_EQ(j["final_url"], "http://127.0.0.1:1/bcd/sample.html");
  EXPECT_EQ(j["status"], 200);
  EXPECT_EQ(j["user_agent"], "Mozilla/5.0 (Linux; Android 13) test");
  EXPECT_EQ(j["viewport"], nlohmann::json({{"width", 412}, {"height", 915}}));
  EXPECT_EQ(j["console_errors"], nlohmann::json::array({"Uncaught TypeError: boom"}));
  EXPECT_EQ(j["failed_requests"],
            nlohmann::json::array({{{"url", "http://127.0.0.1:1/x.png"},
                                    {"error", "net::ERR_CONNECTION_REFUSED"}}}));
  EXPECT_EQ(j["unknown"], nlohmann::json::object());
  EXPECT_EQ(j["time"], "2025-12-20T08:15:03.123456789Z");
  EXPECT_EQ(j["error"], "Timeout 30000ms exceeded.");
  EXPECT_EQ(j["files"]["html"], stem + ".html");
  EXPECT_EQ(j["files"]["png"], stem + ".png");
  EXPECT_EQ(j["notes"], nlohmann::json::array());
  // A wrong count has to stop the test here, because indexing a const json array past its end is
  // undefined.
  ASSERT_EQ(j["log"].size(), 2u);
  EXPECT_EQ(j["log"][0]["msg"], "could not get info");
  EXPECT_EQ(j["log"][1], "not a JSON line");
}

// Fields too many or too long are bounded before the JSON is written, so
// the file is whole, parses, stays under its cap and counts what it left
// out; an address loses its user-info; the files are not world-readable.
TEST(SnapshotSave, BoundedFieldsAndNoUserInfo) {
  struct Case {
    const char* name;
    void (*fill)(Snapshot*);
    nlohmann::json left_out;
  };
  const std::vector<Case> cases = {
      {"one 21 MiB console message",
       [](Snapshot* s) {
         s->report.console_errors = std::vector<std::string>{std::string(21u << 20, 'e'), "b"};
       },
       {{"texts_cut", 1}}},
      {"100 failed requests with 250 KB addresses",
       [](Snapshot* s) {
         std::vector<browser::FailedRequest> list;
         for (int i = 0; i < 100; ++i) {
           list.push_back({"http://127.0.0.1:1/" + std::string(250000, 'a'), "net::ERR_FAILED"});
         }
         s->report.failed_requests = list;
       },
       {{"texts_cut", 100}}},
      {"many texts, each to be escaped sixfold",
       [](Snapshot* s) {
         const std::string control(20000, '\x01');
         s->report.console_errors = std::vector<std::string>(5000, control);
         s->report.failed_requests =
             std::vector<browser::FailedRequest>(200, browser::FailedRequest{control, control});
       },
       {{"console_errors", 4900}, {"failed_requests", 100}, {"texts_cut", 1}}},
      {"a huge error and log line",
       [](Snapshot* s) {
         s->error = std::string(30u << 20, 'x');
         s->lines.push_back(std::string(30u << 20, '{'));
       },
       {{"texts_cut", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    Snapshot s = Sample(0);
    c.fill(&s);
    base::Result<std::string> path = Save({root.path(), 20}, s);
    ASSERT_TRUE(path.ok()) << path.status.message();
    const std::string text = testutil::ReadFile(path.value);
    EXPECT_LE(text.size(), kMaxFileBytes);
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text.substr(text.size() - 200);
    EXPECT_EQ(j["task"], "bcd");
    // At least what the bounds leave out: they are narrowed further where
    // the JSON would still be too large.
    const nlohmann::json& left = j["left_out"];
    for (const auto& [key, n] : c.left_out.items()) {
      EXPECT_GE(left.value(key, 0), n.get<int>()) << key << " " << left;
    }
    EXPECT_FALSE(j["notes"].empty());
  }

  testutil::TempDir root;
  Snapshot s = Sample(0);
  s.requested_url = "http://user:PagePass77@127.0.0.1:1/bcd/sample.html";
  s.url = std::string("https://PagePass77@127.0.0.1:1/bcd/final.html");
  s.error = "page.goto: net::ERR_FAILED at http://user:PagePass77@127.0.0.1:1/bcd/sample.html";
  s.report.failed_requests = std::vector<browser::FailedRequest>{
      {"http://user:PagePass77@[::1]:1/x.png?a=b", "net::ERR_CONNECTION_REFUSED"}};
  s.failed_steps = {{"goto", "http://user:PagePass77@127.0.0.1:1/", base::Status::Error("x")}};
  base::Result<std::string> path = Save({root.File("snaps"), 20}, s);
  ASSERT_TRUE(path.ok()) << path.status.message();
  const nlohmann::json j = nlohmann::json::parse(testutil::ReadFile(path.value));
  EXPECT_EQ(j["requested_url"], "http://127.0.0.1:1/bcd/sample.html");
  EXPECT_EQ(j["final_url"], "https://127.0.0.1:1/bcd/final.html");
  EXPECT_EQ(j["error"], "page.goto: net::ERR_FAILED at http://127.0.0.1:1/bcd/sample.html");
  EXPECT_EQ(j["failed_requests"][0]["url"], "http://[::1]:1/x.png?a=b");
  EXPECT_EQ(j["failed_steps"][0]["url"], "http://127.0.0.1:1/");
  EXPECT_FALSE(j.contains("left_out"));
  for (const std::string& name : testutil::ListDir(root.File("snaps/bcd"))) {
    EXPECT_EQ(testutil::ReadFile(root.File("snaps/bcd/" + name)).find("PagePass77"),
              std::string::npos) << name;
  }
  for (const std::string& p : {root.File("snaps"), root.File("snaps/bcd"), path.value}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0027, 0u) << p;
  }
}

// What the page did not give, or gave too much of, is said in the JSON.
TEST(SnapshotSave, MissingAndOversizedParts) {
  // html and png hold either the bytes or the status the page gave in their place. The byte counts
  // are the sizes expected on disk, and a 0 also means that the entry under files is null.
  struct Case {
    const char* name;
    base::Result<std::string> html;
    base::Result<std::string> png;
    size_t html_bytes;  // 0: no file
    size_t png_bytes;
    std::vector<std::string> notes;
  };
  // Five bytes over the cap: the notes below say 20971520 of 20971525, where 20971520 is 20 * 1024
  // * 1024. They are literals, so a change to kMaxFileBytes needs them changed as well.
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
    // Save must succeed even with both parts missing: the JSON is then the only file, and its
    // notes say why.
    base::Result<std::string> path = Save({root.path(), 20}, s);
    ASSERT_TRUE(path.ok()) << path.status.message();
    const std::string stem = root.File("bcd/20251220T081503.123456Z-firefox");
    struct stat st;
    for (const auto& [ext, bytes] : {std::pair{".html", c.html_bytes}, {".png", c.png_bytes}}) {
      // A part that was not taken must leave no file at all, not an empty one. st is filled in
      // only when stat succeeds, hence the size check inside the condition.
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

// The step that failed is the last failed operation whose error is the
// attempt's; what the page could not tell is null, and said why.
TEST(SnapshotSave, FailedStepAndWhatThePageCouldNotTell) {
  const base::Status timeout = base::Status::Error("Timeout 30000ms exceeded.", base::Status::Kind::kTimeout);
  const base::Status strict = base::Status::Error("strict mode violation");
  // Three steps fail with the same message and the fourth with another. For the timeout, goto,
  // waitFor and textContent all match and textContent is last, so step names span#compraUS; for
  // the strict mode error only waitForLoadState matches.
  const std::vector<browser::FailedStep> steps = {
      {"goto", "http://127.0.0.1:1/", timeout},
      {"waitFor", "section#divisas", timeout},
      {"textContent", "span#compraUS", timeout},
      {"waitForLoadState", "", strict},
  };
  const nlohmann::json compra = {
      {"action", "textContent"}, {"selector", "span#compraUS"}, {"error", timeout.message()}};
  // A step with an empty target gets neither a url nor a selector key.
  const nlohmann::json load = {{"action", "waitForLoadState"}, {"error", strict.message()}};
  struct Case {
    const char* name;
    std::string error;
    bool empty;
    nlohmann::json step;
  } cases[] = {
      {"the last of equal errors", timeout.message(), false, compra},
      {"a step without a target", strict.message(), false, load},
      {"an error of the reader's own", "bcd: institution not parsed", false, nullptr},
      {"an empty success", "", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir root;
    Snapshot s = Sample(0);
    s.error = c.error;
    s.empty = c.empty;
    s.failed_steps = steps;
    base::Result<std::string> path = Save({root.path(), 20}, s);
    ASSERT_TRUE(path.ok()) << path.status.message();
    const nlohmann::json j = nlohmann::json::parse(testutil::ReadFile(path.value));
    EXPECT_EQ(j["step"], c.step);
    EXPECT_EQ(j["outcome"], c.empty ? "empty" : "failed");
    EXPECT_EQ(j["error"], c.empty ? nlohmann::json(nullptr) : nlohmann::json(c.error));
    // The full list is written whatever the outcome, so the empty success also carries four failed
    // steps while its step and error are null.
    ASSERT_EQ(j["failed_steps"].size(), 4u);
    EXPECT_EQ(j["failed_steps"][0],
              nlohmann::json({{"action", "goto"}, {"url", "http://127.0.0.1:1/"},
                              {"error", timeout.message()}}));
  }

  // WebKitGTK's report, on a page opened with the engine's own user agent
  // and window, after a navigation that was never made.
  testutil::TempDir root;
  Snapshot s = Sample(0);
  s.requested_url = "";
  s.url = base::Status::Error("snapshot: no time left of 5000 ms");
  s.options = {};
  s.report.status = base::Status::Error("WebKitGTK's navigation timing has no response status");
  s.report.console_errors = base::Status::Error("WebKitGTK's WebDriver does not report the console");
  s.report.failed_requests = base::Status::Error("WebKitGTK's WebDriver does not report requests");
  base::Result<std::string> path = Save({root.path(), 20}, s);
  ASSERT_TRUE(path.ok()) << path.status.message();
  const nlohmann::json j = nlohmann::json::parse(testutil::ReadFile(path.value));
  for (const char* key : {"requested_url", "final_url", "status", "user_agent", "viewport",
                          "console_errors", "failed_requests"}) {
    EXPECT_TRUE(j[key].is_null()) << key;
  }
  // Seven keys are null but only four have a reason here. requested_url is an empty string, and
  // user_agent and viewport are options left at their defaults, so no call failed that could
  // explain them.
  EXPECT_EQ(j["unknown"],
            nlohmann::json({{"final_url", "snapshot: no time left of 5000 ms"},
                            {"status", "WebKitGTK's navigation timing has no response status"},
                            {"console_errors", "WebKitGTK's WebDriver does not report the console"},
                            {"failed_requests", "WebKitGTK's WebDriver does not report requests"}}));
  EXPECT_EQ(j["notes"], nlohmann::json::array());  // the files are whole
}

// One last good page per task, replaced whole; pruning leaves it, and its
// directory follows the snapshots' rules.
TEST(SnapshotSave, LastSuccessBesideTheSnapshots) {
  testutil::TempDir root;
  const Settings settings{root.path(), 1};
  ASSERT_TRUE(SaveLastSuccess(settings, "bcd", "<p>first</p>").ok());
  ASSERT_TRUE(SaveLastSuccess(settings, "bcd", "<p>second</p>").ok());
  for (int second : {0, 1, 2}) ASSERT_TRUE(Save(settings, Sample(second)).ok());
  EXPECT_EQ(testutil::ListDir(root.File("bcd")),
            (std::vector<std::string>{"20251220T081505.123456Z-firefox.html",
                                      "20251220T081505.123456Z-firefox.json",
                                      "20251220T081505.123456Z-firefox.png", kLastSuccess}));
  EXPECT_EQ(testutil::ReadFile(root.File("bcd/last-success.html")), "<p>second</p>");
  struct stat st;
  ASSERT_EQ(stat(root.File("bcd/last-success.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // readable as the snapshots are

  ASSERT_EQ(mkdir(root.File("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink(root.File("elsewhere").c_str(), root.File("apa").c_str()), 0);
  EXPECT_FALSE(SaveLastSuccess(settings, "apa", "<p>x</p>").ok());
  EXPECT_EQ(testutil::ListDir(root.File("elsewhere")), std::vector<std::string>{});
}

// keep counts snapshots, not files: with 3, three names stay in bcd, each with its html, json and
// png, which makes nine files. The saves run in the order 4, 0, 3, 1, 2. The fourth pushes out
// second 0 and the fifth second 1, so seconds 2, 3 and 4 remain as :05, :06 and :07.
TEST(SnapshotSave, KeepsTheNewestPerTaskAndNothingElseIsTouched) {
  testutil::TempDir root;
  const Settings settings{root.path(), 3};
  ASSERT_EQ(mkdir(root.File("bcd").c_str(), 0755), 0);
  // Not snapshots, though they look close to it.
  const std::vector<std::string> foreign = {"README", "00000000T000000.000000Z-lynx.html",
                                            "x.json"};
  // The lynx name has the shape of a snapshot and a time older than the rest, so it would be the
  // first to go if pruning ignored the engine part.
  for (const std::string& f : foreign) testutil::WriteFile(root.File("bcd/" + f), "keep me");
  // Another task's snapshots count for that task only.
  Snapshot other = Sample(0);
  other.task = "apa";
  ASSERT_TRUE(Save(settings, other).ok());
  // Saved out of time order: retention goes by the time in the name.
  for (int second : {4, 0, 3, 1, 2}) {
    Snapshot s = Sample(second);
    // Both engines share one count. With three kept per engine, chromium's 0, 2 and 4 and webkit's
    // 1 and 3 would all survive.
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
  // A directory named no would show up here if Save made missing parents. It makes the last
  // directory of the configured path, as for snaps above, but not the ones over it.
  EXPECT_EQ(testutil::ListDir(root.path()), (std::vector<std::string>{"elsewhere", "linked", "plain"}));

  // SNAPSHOT_DIR itself may be a link: the operator put it there.
  ASSERT_EQ(symlink(root.File("elsewhere").c_str(), root.File("chosen").c_str()), 0);
  EXPECT_TRUE(Save({root.File("chosen"), 20}, Sample(0)).ok());
  EXPECT_EQ(testutil::ListDir(root.File("elsewhere")), std::vector<std::string>{"bcd"});
}

// Only a whole positive number is taken; zero, a sign, a trailing letter or a leading space give
// the default of 20, with no error returned. So does 99999999999, though it would fit a 64-bit
// size_t. The directory is kept in each case.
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
