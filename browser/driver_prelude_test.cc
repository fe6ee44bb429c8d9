// The driver's prelude and the compiled code Node keeps for the driver's
// modules: run with the driver's own command line (its Node, its prelude)
// on a stand-in driver package, whose modules say which source they were
// compiled from.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser/driver_process.h"
#include "browser/start_cache.h"
#include "testutil/testutil.h"

namespace browser {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

// The kept files: the prelude and its wrapper, cli.js and part.js.
constexpr size_t kFiles = 4;

class DriverCodeCache : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string pkg = tmp_.File("node_modules/playwright-core");
    fs::create_directories(pkg + "/lib");
    // Like the driver, it stays until it is killed; its module makes a
    // dynamic import, which code taken from the cache can make too. What
    // it says goes to a file of its own.
    testutil::WriteFile(pkg + "/cli.js",
                        "#!/usr/bin/env node\n"
                        "const part = require('./lib/part');\n"
                        "part.imported().then((sep) => {\n"
                        "  const fs = require('fs'), said = process.env.TMPDIR + '/said';\n"
                        "  fs.writeFileSync(said + '.new', [part.word(), sep, process.argv[2],\n"
                        "    process.env.NODE_COMPILE_CACHE === undefined].join(' '));\n"
                        "  fs.renameSync(said + '.new', said);\n"
                        "  setInterval(() => {}, 1000);\n"
                        "});\n");
    Part("aaa");
  }

  void Part(const std::string& word) {
    testutil::WriteFile(tmp_.File("node_modules/playwright-core/lib/part.js"),
                        "exports.word = () => '" + word + "';\n"
                        "exports.imported = () => import('node:path').then((p) => p.sep);\n");
  }

  // The driver's command run with its code kept in `cache`, ended by
  // SIGKILL (as the browser side ends it) once it has said its line and
  // `done` holds for the kept files (or 20 s have passed); its line.
  std::string Drive(const std::optional<std::string>& cache,
                    const std::function<bool(const Files&)>& done) {
    Settings settings;
    settings.driver_root = tmp_.path();
    const char* path = getenv("PATH");
    settings.search_path = path ? path : "";
    base::Result<std::vector<std::string>> cmd = DriverCommand(settings);
    EXPECT_TRUE(cmd.ok()) << cmd.status.message();
    const std::string run = tmp_.File("run");
    fs::remove_all(run);
    fs::create_directories(run);
    testutil::EnvChanges env = {{"TMPDIR", run}};
    for (const auto& [name, value] : DriverCacheEnvironment(cache)) env[name] = value;
    testutil::Child driver(cmd.value, env);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(fs::exists(run + "/said") && (!cache || done(Kept(*cache)))) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    driver.Signal(SIGKILL);
    const testutil::ProcResult r = driver.Wait();
    EXPECT_EQ(r.err, "");
    return fs::exists(run + "/said") ? testutil::ReadFile(run + "/said") : "";
  }

  // All kept.
  static bool Whole(const Files& kept) { return kept.size() == kFiles; }

  // Each kept file (by its path under `cache`) with its contents.
  static Files Kept(const std::string& cache) {
    Files out;
    if (!fs::exists(cache)) return out;
    for (const auto& e : fs::recursive_directory_iterator(cache)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      if (name.find('.') != std::string::npos) continue;  // one being written
      out[fs::relative(e.path(), cache).string()] = testutil::ReadFile(e.path().string());
    }
    return out;
  }

  testutil::TempDir tmp_;
};

TEST_F(DriverCodeCache, KeptAtStartAndNeverRunForAnotherSource) {
  const std::string cache = tmp_.File("cache/driver-code");
  fs::create_directory(tmp_.File("cache"));
  EXPECT_EQ(Drive(std::nullopt, Whole), "aaa / run-driver true");
  EXPECT_FALSE(fs::exists(cache));

  // Written while the driver runs, which ends without exiting.
  EXPECT_EQ(Drive(cache, Whole), "aaa / run-driver true");
  const Files first = Kept(cache);
  ASSERT_EQ(first.size(), kFiles);
  for (const auto& [path, data] : first) {
    struct stat st;
    ASSERT_EQ(stat((cache + "/" + path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // Taken, not written again.
  EXPECT_EQ(Drive(cache, Whole), "aaa / run-driver true");
  EXPECT_TRUE(Kept(cache) == first);

  // A source of the same length, for which V8 alone would take the old
  // code: the new source runs, and its code replaces the old.
  Part("bbb");
  const auto changed = [&first](const Files& kept) { return Whole(kept) && kept != first; };
  EXPECT_EQ(Drive(cache, changed), "bbb / run-driver true");
  const Files now = Kept(cache);
  EXPECT_TRUE(changed(now));
  EXPECT_EQ(Drive(cache, Whole), "bbb / run-driver true");
  EXPECT_TRUE(Kept(cache) == now);
}

// What a power loss or a failing disk leaves of a kept file (a part, or
// zeros, or bytes changed behind a sound header) is refused by Node's own
// checks: the driver runs as without it, and writes the file again.
TEST_F(DriverCodeCache, ADamagedFileIsRefusedAndWrittenAgain) {
  const std::string cache = tmp_.File("cache/driver-code");
  fs::create_directory(tmp_.File("cache"));
  ASSERT_EQ(Drive(cache, Whole), "aaa / run-driver true");
  const Files good = Kept(cache);
  ASSERT_EQ(good.size(), kFiles);
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
  };
  const Case cases[] = {
      {"truncated", [](std::string d) { return d.substr(0, d.size() / 2); }},
      {"zeroed", [](std::string d) { return std::string(d.size(), '\0'); }},
      {"flipped behind its header",
       [](std::string d) {
         char* p = d.data();
         for (size_t i = 64; i < d.size(); i += 97) p[i] = static_cast<char>(p[i] ^ 0x5a);
         return d;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files damaged;
    for (const auto& [path, data] : good) {
      testutil::WriteFile(cache + "/" + path, damaged[path] = c.damage(data));
    }
    const auto rewritten = [&damaged](const Files& kept) {
      for (const auto& [path, data] : kept) {
        if (damaged.count(path) && damaged.at(path) == data) return false;
      }
      return Whole(kept);
    };
    EXPECT_EQ(Drive(cache, rewritten), "aaa / run-driver true");
    EXPECT_TRUE(rewritten(Kept(cache)));
  }
}

}  // namespace
}  // namespace browser
