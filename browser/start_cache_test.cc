// The kept Firefox caches: what a profile is seeded with, when a run keeps
// its own, and what is never trusted. Firefox itself is not needed here: a
// profile is a directory with a startupCache and a compatibility.ini.
#include "browser/start_cache.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "sandbox/rundir.h"
#include "testutil/testutil.h"

namespace browser {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file under `dir`, by its path inside, with its contents (but for
// a kept copy's mark and manifest).
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename() != ".owner" &&
        e.path().filename() != "manifest") {
      out[fs::relative(e.path(), dir).string()] = Read(e.path().string());
    }
  }
  return out;
}

constexpr char kSettings[] = "storage/permanent/chrome/idb/3870112724rsegmnoittet-es.sqlite";

// A profile as Firefox leaves it when it closes: its caches, tied to a
// build, its remote-settings database, and the rest of a profile (pages'
// data among it), which is never kept.
void MakeProfile(const std::string& dir, const std::string& build) {
  Write(dir + "/compatibility.ini", "[Compatibility]\nLastVersion=" + build + "\n");
  Write(dir + "/startupCache/scriptCache.bin", "script cache of " + build);
  Write(dir + "/startupCache/startupCache.8.little", std::string(300000, 'x'));
  Write(dir + "/" + kSettings, "settings of " + build);
  Write(dir + "/" + kSettings + "-wal", "settings log");
  Write(dir + "/storage/permanent/chrome/idb/2918063365piupsah.sqlite", "push subscriptions");
  Write(dir + "/storage/default/https+++example.com/ls/data.sqlite", "a site's storage");
  Write(dir + "/cookies.sqlite", "a site's cookie");
  Write(dir + "/prefs.js", "user_pref(\"a\", 1);");
}

const std::map<std::string, std::string> kCachesOf153 = {
    {"compatibility.ini", "[Compatibility]\nLastVersion=153\n"},
    {"startupCache/scriptCache.bin", "script cache of 153"},
    {"startupCache/startupCache.8.little", std::string(300000, 'x')},
    {kSettings, "settings of 153"},
    {std::string(kSettings) + "-wal", "settings log"},
};

TEST(FirefoxStartCache, KeepsOnlyTheCachesAndSeedsTheNextProfileWithThem) {
  testutil::TempDir cache, run;
  FirefoxStartCache first(cache.path());
  ASSERT_TRUE(first.Seed(run.File("p1")).ok());
  struct stat st;
  ASSERT_EQ(stat(run.File("p1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(Files(run.File("p1")).empty());
  EXPECT_TRUE(first.WantsKeeping(run.File("p1")));  // nothing kept yet

  MakeProfile(run.File("p1"), "153");
  ASSERT_TRUE(first.Keep(run.File("p1")).ok());
  EXPECT_EQ(Files(cache.File("firefox-profile")), kCachesOf153);
  // Each file listed with its size in the manifest.
  const std::string manifest = Read(cache.File("firefox-profile/manifest"));
  for (const auto& [path, data] : kCachesOf153) {
    const std::string line = std::to_string(data.size()).append(" ").append(path).append("\n");
    EXPECT_NE(manifest.find(" " + line), std::string::npos) << path << " in\n" << manifest;
  }
  // Only the kept copy is left in the cache: no copy on its way.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.path()), fs::directory_iterator()), 1);

  // A file that came into the kept copy after it was kept is not taken.
  Write(cache.File("firefox-profile/startupCache/added.bin"), "not kept by a run");
  FirefoxStartCache second(cache.path());
  ASSERT_TRUE(second.Seed(run.File("p2")).ok());
  EXPECT_TRUE(second.seeded());
  EXPECT_EQ(Files(run.File("p2")), kCachesOf153);
  // Firefox found them its own: nothing to keep.
  EXPECT_FALSE(second.WantsKeeping(run.File("p2")));
  // Another build throws them away and writes its own compatibility.ini.
  Write(run.File("p2/compatibility.ini"), "[Compatibility]\nLastVersion=154\n");
  EXPECT_TRUE(second.WantsKeeping(run.File("p2")));
}

TEST(FirefoxStartCache, AKeptCopyIsReplacedWhole) {
  testutil::TempDir cache, run;
  MakeProfile(run.File("old"), "153");
  ASSERT_TRUE(FirefoxStartCache(cache.path()).Keep(run.File("old")).ok());
  MakeProfile(run.File("new"), "154");
  fs::remove(run.File("new/startupCache/startupCache.8.little"));
  fs::remove(run.File("new/") + kSettings + "-wal");
  ASSERT_TRUE(FirefoxStartCache(cache.path()).Keep(run.File("new")).ok());
  EXPECT_EQ(Files(cache.File("firefox-profile")),
            (std::map<std::string, std::string>{
                {"compatibility.ini", "[Compatibility]\nLastVersion=154\n"},
                {"startupCache/scriptCache.bin", "script cache of 154"},
                {kSettings, "settings of 154"}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.path()), fs::directory_iterator()), 1);
}

// A kept copy that is not what was kept (a power loss or a failing disk
// damaged it, or someone could have made it point elsewhere) seeds
// nothing and is removed: the profile starts cold, and the run keeps its
// own caches in its place. One that others could write is not used either,
// and is replaced by the copy the run keeps.
TEST(FirefoxStartCache, AKeptCopyThatCannotBeTrustedSeedsNothing) {
  using Spoil = std::function<void(const std::string& kept, const std::string& elsewhere)>;
  const auto changed = [](const char* path, std::function<std::string(std::string)> change) {
    return [=](const std::string& kept, const std::string&) {
      Write(kept + "/" + path, change(Read(kept + "/" + path)));
    };
  };
  struct Case {
    const char* name;
    Spoil spoil;
    bool removed = true;
  };
  const Case cases[] = {
      {"no compatibility.ini",
       [](const std::string& kept, const std::string&) { fs::remove(kept + "/compatibility.ini"); }},
      {"no startupCache",
       [](const std::string& kept, const std::string&) { fs::remove_all(kept + "/startupCache"); }},
      {"a cache file cut short",
       changed("startupCache/startupCache.8.little", [](std::string d) { return d.substr(0, 4096); })},
      {"a cache file zeroed",
       changed("startupCache/scriptCache.bin", [](std::string d) { return std::string(d.size(), '\0'); })},
      {"bytes of a cache file changed",
       changed("startupCache/startupCache.8.little", [](std::string d) {
         d[d.size() / 2] = static_cast<char>(d[d.size() / 2] ^ 1);
         return d;
       })},
      {"the settings database changed",
       changed(kSettings, [](std::string d) { return "Settings" + d.substr(8); })},
      {"no manifest",
       [](const std::string& kept, const std::string&) { fs::remove(kept + "/manifest"); }},
      {"the manifest cut short",
       changed("manifest", [](std::string d) { return d.substr(0, d.size() - 10); })},
      {"the manifest naming a file outside the caches",
       changed("manifest", [](std::string d) {
         return d + std::string(64, '0') + " 19 prefs.js\n";
       })},
      {"a cache file that is a link",
       [](const std::string& kept, const std::string& elsewhere) {
         fs::remove(kept + "/startupCache/scriptCache.bin");
         fs::create_symlink(elsewhere, kept + "/startupCache/scriptCache.bin");
       }},
      {"startupCache a link",
       [](const std::string& kept, const std::string& elsewhere) {
         fs::remove_all(kept + "/startupCache");
         fs::create_directories(elsewhere + ".d");
         fs::create_directory_symlink(elsewhere + ".d", kept + "/startupCache");
       }},
      {"the settings database a link",
       [](const std::string& kept, const std::string& elsewhere) {
         fs::remove(kept + "/" + kSettings);
         fs::create_symlink(elsewhere, kept + "/" + kSettings);
       }},
      {"a directory on the way to it a link",
       [](const std::string& kept, const std::string& elsewhere) {
         fs::create_directories(elsewhere + ".d/chrome/idb");
         fs::copy_file(kept + "/" + kSettings, elsewhere + ".d/chrome/idb/" +
                                                   fs::path(kSettings).filename().string());
         fs::remove_all(kept + "/storage/permanent");
         fs::create_directory_symlink(elsewhere + ".d", kept + "/storage/permanent");
       }},
      {"the kept copy writable by others",
       [](const std::string& kept, const std::string&) {
         fs::permissions(kept, fs::perms::others_write, fs::perm_options::add);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir cache, run;
    MakeProfile(run.File("kept"), "153");
    ASSERT_TRUE(FirefoxStartCache(cache.path()).Keep(run.File("kept")).ok());
    Write(run.File("elsewhere"), "not Firefox's");
    c.spoil(cache.File("firefox-profile"), run.File("elsewhere"));

    FirefoxStartCache seeded(cache.path());
    ASSERT_TRUE(seeded.Seed(run.File("profile")).ok());
    EXPECT_FALSE(seeded.seeded());
    EXPECT_TRUE(Files(run.File("profile")).empty());
    EXPECT_TRUE(seeded.WantsKeeping(run.File("profile")));
    EXPECT_EQ(Read(run.File("elsewhere")), "not Firefox's");
    // Removed whole, nothing of it left on the way.
    EXPECT_EQ(fs::exists(cache.File("firefox-profile")), !c.removed);
    EXPECT_EQ(std::distance(fs::directory_iterator(cache.path()), fs::directory_iterator()),
              c.removed ? 0 : 1);

    MakeProfile(run.File("profile"), "153");
    ASSERT_TRUE(seeded.Keep(run.File("profile")).ok());
    FirefoxStartCache next(cache.path());
    ASSERT_TRUE(next.Seed(run.File("next")).ok());
    EXPECT_EQ(Files(run.File("next")), kCachesOf153);
  }
}

// A Firefox that died at start on its seeded profile: the copy it was
// seeded from goes, but not a newer one another run has kept since.
TEST(FirefoxStartCache, DropRemovesTheCopySeededFromOnly) {
  testutil::TempDir cache, run;
  MakeProfile(run.File("old"), "153");
  MakeProfile(run.File("new"), "154");
  ASSERT_TRUE(FirefoxStartCache(cache.path()).Keep(run.File("old")).ok());
  FirefoxStartCache died(cache.path());
  ASSERT_TRUE(died.Seed(run.File("p1")).ok());
  ASSERT_TRUE(died.seeded());
  died.Drop();
  EXPECT_TRUE(fs::is_empty(cache.path()));

  ASSERT_TRUE(FirefoxStartCache(cache.path()).Keep(run.File("old")).ok());
  FirefoxStartCache late(cache.path());
  ASSERT_TRUE(late.Seed(run.File("p2")).ok());
  ASSERT_TRUE(FirefoxStartCache(cache.path()).Keep(run.File("new")).ok());
  late.Drop();
  EXPECT_EQ(Read(cache.File("firefox-profile/compatibility.ini")),
            "[Compatibility]\nLastVersion=154\n");
}

// The driver's code, or GStreamer's and Mesa's caches, go whole, and
// nothing else of the cache directory with them.
TEST(StartCacheDirectory, DroppedPartsGoAndNothingElse) {
  testutil::TempDir cache;
  Write(cache.File("driver-code/v24/abc"), "code");
  Write(cache.File("gstreamer-registry.bin"), "registry");
  Write(cache.File("mesa-shader-cache/index"), "shaders");
  Write(cache.File("firefox-profile/compatibility.ini"), "kept");
  DropDriverCode(cache.path());
  EXPECT_EQ(Files(cache.path()), (std::map<std::string, std::string>{
                                     {"firefox-profile/compatibility.ini", "kept"},
                                     {"gstreamer-registry.bin", "registry"},
                                     {"mesa-shader-cache/index", "shaders"}}));
  DropWebKitCaches(cache.path());
  EXPECT_EQ(Files(cache.path()), (std::map<std::string, std::string>{
                                     {"firefox-profile/compatibility.ini", "kept"}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.path()), fs::directory_iterator()), 1);
}

// A copy kept from a profile without the settings database: its caches
// still seed the profile, and the run keeps a new copy once Firefox has
// made the database, but not when this Firefox makes none.
TEST(FirefoxStartCache, ACopyWithoutTheSettingsDatabaseIsKeptAgainWithIt) {
  testutil::TempDir cache, run;
  MakeProfile(run.File("old"), "153");
  fs::remove_all(run.File("old/storage/permanent/chrome"));
  ASSERT_TRUE(FirefoxStartCache(cache.path()).Keep(run.File("old")).ok());

  FirefoxStartCache seeded(cache.path());
  ASSERT_TRUE(seeded.Seed(run.File("profile")).ok());
  std::map<std::string, std::string> caches = kCachesOf153;
  caches.erase(kSettings);
  caches.erase(std::string(kSettings) + "-wal");
  EXPECT_EQ(Files(run.File("profile")), caches);
  EXPECT_FALSE(seeded.WantsKeeping(run.File("profile")));
  Write(run.File("profile/") + kSettings, "settings of 153");
  EXPECT_TRUE(seeded.WantsKeeping(run.File("profile")));
  ASSERT_TRUE(seeded.Keep(run.File("profile")).ok());
  EXPECT_EQ(Read(cache.File("firefox-profile/") + kSettings), "settings of 153");
}

// A run killed while it made its new copy leaves that copy's marked
// directory in the cache; the next run's Seed removes it.
TEST(FirefoxStartCache, ACopyWhoseMakerDiedIsSweptByTheNextRun) {
  testutil::TempDir cache, run;
  const pid_t maker = fork();
  if (maker == 0) {
    base::Result<sandbox::OwnedDirectory> d = sandbox::MakeOwnedDirectory(cache.path());
    Write(d.value.path + "/startupCache/scriptCache.bin", "half a copy");
    _exit(d.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(maker, &status, 0), maker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(std::distance(fs::directory_iterator(cache.path()), fs::directory_iterator()), 1);
  ASSERT_TRUE(FirefoxStartCache(cache.path()).Seed(run.File("profile")).ok());
  EXPECT_TRUE(fs::is_empty(cache.path()));
}

TEST(FirefoxStartCache, SeedFailsOnlyWhenTheProfileCannotBeMade) {
  testutil::TempDir cache, run;
  fs::create_directory(run.File("exists"));
  EXPECT_FALSE(FirefoxStartCache(cache.path()).Seed(run.File("exists")).ok());
  EXPECT_FALSE(FirefoxStartCache(cache.path()).Seed(run.File("no/parent")).ok());
}

TEST(StartCacheDirectory, OnlyAPrivateDirectoryOfOursHoldsTheCaches) {
  testutil::TempDir t;
  fs::create_directory(t.File("shared"));
  fs::permissions(t.File("shared"), fs::perms::all);
  fs::create_directory(t.File("group"));
  fs::permissions(t.File("group"), fs::perms::group_write, fs::perm_options::add);
  fs::create_directory(t.File("real"));
  fs::permissions(t.File("real"), fs::perms::owner_all);
  fs::create_directory_symlink(t.File("real"), t.File("link"));
  Write(t.File("file"), "");
  // Above the cache directory: one others can write, one under it, and a
  // sticky one (as /tmp), which keeps what is ours in place.
  fs::create_directories(t.File("open/deeper"));
  fs::permissions(t.File("open"), fs::perms::all);
  fs::permissions(t.File("open/deeper"), fs::perms::owner_all);
  fs::create_directory(t.File("sticky"));
  fs::permissions(t.File("sticky"), fs::perms::all | fs::perms::sticky_bit);
  fs::create_directory(t.File("sticky/theirs"));
  fs::create_directory(t.File("group-above"));
  fs::permissions(t.File("group-above"), fs::perms::group_write, fs::perm_options::add);
  struct Case {
    std::string dir;
    std::string checked;  // the path given back; empty: not usable
    std::string why = "";
  };
  std::vector<Case> cases = {
      {t.File("real"), t.File("real")},
      {t.File("made"), t.File("made")},  // missing, its parent there
      {t.File("link/made"), t.File("real/made")},  // a link above: resolved
      {t.File("real/"), t.File("real")},
      {t.File("sticky/made"), t.File("sticky/made")},
      {t.File("shared"), "", t.File("shared") + ": writable by other users"},
      {t.File("group"), "", t.File("group") + ": writable by other users"},
      {t.File("link"), "", t.File("link") + ": not a directory"},
      {t.File("file"), "", t.File("file") + ": not a directory"},
      {t.File("open/made"), "", t.File("open") + ": writable by other users"},
      {t.File("open/deeper/made"), "", t.File("open") + ": writable by other users"},
      {t.File("group-above/made"), "", t.File("group-above") + ": writable by other users"},
      {t.File("no/parent"), ""},
      {"relative/dir", ""},
      {"", ""},
  };
  // A directory above that belongs to another user, who could make it
  // writable, sticky or not (only root can make one here).
  if (geteuid() == 0) {
    fs::create_directory(t.File("nobodys"));
    fs::permissions(t.File("nobodys"), fs::perms::all | fs::perms::sticky_bit);
    if (chown(t.File("nobodys").c_str(), 65534, 65534) == 0) {
      cases.push_back({t.File("nobodys/made"), "", t.File("nobodys") + ": belongs to another user"});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    base::Result<std::string> r = UsableCacheDirectory(c.dir);
    EXPECT_EQ(r.ok(), !c.checked.empty()) << r.status.message();
    if (r.ok()) {
      EXPECT_EQ(r.value, c.checked);
    }
    if (!c.why.empty()) {
      EXPECT_EQ(r.status.message(), c.why);
    }
  }
  struct stat st;
  ASSERT_EQ(stat(t.File("made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(t.File("open/made")));
}

}  // namespace
}  // namespace browser
