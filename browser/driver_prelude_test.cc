// The driver's prelude keeping its modules' compiled code: run with the
// driver's own command line on a stand-in driver package, whose modules
// say which source they were compiled from.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proc/child.h"
#include "proc/environment.h"
#include "proc/table.h"
#include "browser/driver_process.h"
#include "testutil/testutil.h"

namespace browser {
namespace {

namespace fs = std::filesystem;

class DriverCodeCache : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string pkg = tmp_.File("node_modules/playwright-core");
    fs::create_directories(pkg + "/lib");
    testutil::WriteFile(pkg + "/cli.js",
                        "#!/usr/bin/env node\n"
                        "const part = require('./lib/part');\n"
                        "console.log(part.word(), require.resolve('./lib/part') === "
                        "__dirname + '/lib/part.js', process.argv[2]);\n");
    Part("aaa");
    fs::create_directory(tmp_.File("run"));
  }

  void Part(const std::string& word) {
    testutil::WriteFile(tmp_.File("node_modules/playwright-core/lib/part.js"),
                        "exports.word = () => '" + word + "';\n");
  }

  // The driver's command run once with its code kept in `cache`; its output.
  std::string Drive(const std::string& cache) {
    Settings settings;
    settings.driver_root = tmp_.path();
    base::Result<std::vector<std::string>> cmd = DriverCommand(settings);
    EXPECT_TRUE(cmd.ok()) << cmd.status.message();
    fs::create_directories(tmp_.File("run"));
    const testutil::ProcResult r = testutil::Run(
        cmd.value, {{"RATE_CRAWLER_CODE_CACHE", cache}, {"TMPDIR", tmp_.File("run")}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  // Each kept file with its last change time.
  std::map<std::string, fs::file_time_type> Kept(const std::string& cache) {
    std::map<std::string, fs::file_time_type> out;
    for (const auto& e : fs::directory_iterator(cache)) {
      out[e.path().filename().string()] = fs::last_write_time(e.path());
      struct stat st;
      EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    return out;
  }

  testutil::TempDir tmp_;
};

TEST_F(DriverCodeCache, KeptOnceAndNeverRunForAnotherSource) {
  const std::string cache = tmp_.File("cache");
  EXPECT_EQ(Drive(cache), "aaa true run-driver\n");
  struct stat st;
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto first = Kept(cache);
  EXPECT_EQ(first.size(), 2u);  // cli.js and part.js

  // Taken, not written again.
  EXPECT_EQ(Drive(cache), "aaa true run-driver\n");
  EXPECT_EQ(Kept(cache), first);

  // A source of the same length, for which V8 would take the old code:
  // the new source runs, and its code replaces the old.
  Part("bbb");
  EXPECT_EQ(Drive(cache), "bbb true run-driver\n");
  const auto changed = Kept(cache);
  EXPECT_EQ(changed.size(), 2u);
  EXPECT_NE(changed, first);
  EXPECT_EQ(Drive(cache), "bbb true run-driver\n");
  EXPECT_EQ(Kept(cache), changed);
}

// A directory that is not ours alone is not used, and nothing is written
// through a link; the driver runs as without.
TEST_F(DriverCodeCache, OnlyAPrivateDirectoryIsUsed) {
  fs::create_directory(tmp_.File("shared"));
  fs::permissions(tmp_.File("shared"), fs::perms::all);
  fs::create_directory(tmp_.File("real"));
  fs::permissions(tmp_.File("real"), fs::perms::owner_all);
  fs::create_directory_symlink(tmp_.File("real"), tmp_.File("link"));
  for (const char* dir : {"shared", "link"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(Drive(tmp_.File(dir)), "aaa true run-driver\n");
    EXPECT_TRUE(fs::is_empty(tmp_.File(dir)));
  }
  // A missing parent: no cache, the same run.
  EXPECT_EQ(Drive(tmp_.File("none/cache")), "aaa true run-driver\n");
  EXPECT_FALSE(fs::exists(tmp_.File("none")));
}

// Code taken from the cache cannot import() (this Node loses the loader),
// so the driver must need no dynamic import of its own. The pinned package
// has type comments, code made at run time (never kept), a missing
// optional package it does without, and a fallback for a Node without a
// global crypto (the driver's Node has it). A new one here must be looked at.
TEST(DriverPackage, MakesNoDynamicImportThatKeptCodeWouldBreak) {
  const std::string lib = testutil::SourceDir() + "/node_modules/playwright-core/lib";
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(lib)) {
    const std::string path = e.path().string();
    if (e.path().extension() != ".js" || path.find("/lib/vite/") != std::string::npos) continue;
    const std::string text = testutil::ReadFile(path);
    for (size_t at = text.find("import("); at != std::string::npos;
         at = text.find("import(", at + 1)) {
      const char before = at ? text[at - 1] : ' ';
      if (std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '$' ||
          before == '.' || before == '{') {
        continue;  // another name, a method, or a type in a doc comment
      }
      found.push_back(fs::relative(path, lib).string() + ": " + text.substr(at, 20));
    }
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"coreBundle.js: import(\"vite\")');\n  ",
                                             "utilsBundle.js: import(\"kerberos\");\n",
                                             "utilsBundle.js: import(\"node:crypto\""}));
  base::Result<std::vector<std::string>> driver = DriverCommand({});
  ASSERT_TRUE(driver.ok()) << driver.status.message();
  EXPECT_EQ(testutil::Run({driver.value[0], "-p", "typeof globalThis.crypto"}, {}).out,
            "object\n");
}

}  // namespace
}  // namespace browser
