// The browsers' start-up caches (BROWSER_CACHE) through the real binary:
// a damaged file in any of them never fails a run, and what was damaged
// is not used again; a browser that dies at start on what its cache holds
// starts once more without it; and a cache directory that another user
// could put another directory in place of is never used.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "proc/find.h"
#include "reliability/harness.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using testutil::EnvChanges;
using testutil::ProcResult;

// One apa run on the sample page with its caches in `cache`: it must go
// as a run without them does, one record stored, nothing on standard
// error but, with `may_crash`, what a driver that died said there.
// `more`: other settings.
void CrawlsAsUsual(const std::string& cache, const EnvChanges& more = {},
                   bool may_crash = false) {
  testutil::Crawl crawl;
  EnvChanges env = more;
  env["APA"] = crawl.url("/apa/sample.html");
  env["BROWSER_CACHE"] = cache;
  const ProcResult r = crawl.Run("apa", env);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(LastLine(r).value("msg", ""), "SUCCESS - task executed") << Describe(r);
  if (!may_crash || r.err.find("Fatal error") == std::string::npos) {
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(StoredReadings(crawl.db_path()).size(), 1u);
}

// Every regular file under `dir` (or `dir` itself, a file) with its
// contents, but for the crawler's own marks and manifests.
std::map<std::string, std::string> FilesUnder(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (fs::is_regular_file(dir)) {
    out[dir] = testutil::ReadFile(dir);
    return out;
  }
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name != ".owner" && name != "manifest") {
      out[e.path().string()] = testutil::ReadFile(e.path().string());
    }
  }
  return out;
}

// Runs as CrawlsAsUsual until the cache holds each of `entries`. A run
// keeps what it can: Firefox's caches only when Firefox closes in its time
// after the final line, which a loaded machine can take away, so a few
// runs are allowed.
void KeptAgain(const std::string& cache, const std::vector<std::string>& entries,
               const EnvChanges& more = {}) {
  const auto all_kept = [&] {
    for (const std::string& e : entries) {
      if (FilesUnder(cache + "/" + e).empty()) return false;
    }
    return true;
  };
  for (int run = 0; run < 3 && !all_kept(); ++run) CrawlsAsUsual(cache, more);
  EXPECT_TRUE(all_kept());
}

enum class Damage {
  kTruncated,  // cut to half its size, as a write a power loss cut short
  kZeroed,     // its blocks never written: zeros, the whole size
  // Bytes flipped after its first 64, so that what a format checks first
  // (a magic number, sizes, the hash of the source) is still right.
  kFlipped,
  // The same, with the checksum of Node's compile cache format made to
  // match as well: damage that no check of the file itself can see, on
  // which the driver may die (and say so on standard error, which the run
  // passes on) and is then started once more without its cache.
  kFlippedChecksum,
};

std::string Damaged(std::string data, Damage how) {
  switch (how) {
    case Damage::kTruncated:
      data.resize(data.size() / 2);
      break;
    case Damage::kZeroed:
      data.assign(data.size(), '\0');
      break;
    case Damage::kFlipped:
    case Damage::kFlippedChecksum:
      for (size_t i = std::min<size_t>(64, data.size() / 2); i < data.size(); i += 1021) {
        data[i] = static_cast<char>(data[i] ^ 0x5a);
      }
      // Node's header: magic, source size, code size, source CRC-32, code
      // CRC-32 (little-endian), then the code.
      if (how == Damage::kFlippedChecksum && data.size() > 20 &&
          data.compare(0, 4, "\xb2\xdb\xdf\x8a", 4) == 0) {
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data() + 20),
                                static_cast<uInt>(data.size() - 20));
        for (int i = 0; i < 4; ++i) data[16 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
      }
      break;
  }
  return data;
}

const char* DamageName(Damage d) {
  switch (d) {
    case Damage::kTruncated: return "truncated";
    case Damage::kZeroed: return "zeroed";
    case Damage::kFlipped: return "flipped";
    case Damage::kFlippedChecksum: return "flipped, checksum kept";
  }
  return "";
}

// A run whose cache has one part damaged, every file of it: the run goes
// as usual, and no damaged file is left to the next run (each is checked
// and written again, or removed and written again by the next run).
TEST(DamagedCache, NeverFailsARunAndIsNotUsedAgain) {
  testutil::TempDir filled;
  const std::string good = filled.File("cache");
  KeptAgain(good, {"driver-code", "firefox-profile", "gstreamer-registry.bin", "mesa-shader-cache"});
  const std::vector<Damage> all = {Damage::kTruncated, Damage::kZeroed, Damage::kFlipped};
  struct Part {
    const char* entry;
    std::vector<Damage> damages;
    // Left whole: Firefox itself throws away caches that a
    // compatibility.ini it cannot read does not tie to its build.
    std::string spared;
    // Mesa checks every entry and compiles again what fails the check,
    // but never replaces an entry that is there.
    bool replaced = true;
  };
  const Part parts[] = {
      {"driver-code",
       {Damage::kTruncated, Damage::kZeroed, Damage::kFlipped, Damage::kFlippedChecksum},
       ""},
      {"firefox-profile", all, "compatibility.ini"},
      {"gstreamer-registry.bin", all, ""},
      {"mesa-shader-cache", all, "", false},
  };
  for (const Part& part : parts) {
    ASSERT_FALSE(FilesUnder(good + "/" + part.entry).empty()) << part.entry;
    for (const Damage d : part.damages) {
      SCOPED_TRACE(std::string(part.entry) + ", " + DamageName(d));
      testutil::TempDir t;
      const std::string cache = t.File("cache");
      fs::copy(good, cache, fs::copy_options::recursive);
      std::map<std::string, std::string> damaged;
      for (const auto& [path, data] : FilesUnder(cache + "/" + part.entry)) {
        if (fs::path(path).filename() == part.spared) continue;
        const std::string bad = Damaged(data, d);
        if (bad == data) continue;  // an empty file
        testutil::WriteFile(path, bad);
        damaged[path] = bad;
      }
      ASSERT_FALSE(damaged.empty());
      CrawlsAsUsual(cache, {}, d == Damage::kFlippedChecksum);
      if (!part.replaced) continue;
      // Checked and written again by the run, or removed for the next run
      // to write.
      const std::map<std::string, std::string> now = FilesUnder(cache + "/" + part.entry);
      for (const auto& [path, data] : damaged) {
        const auto it = now.find(path);
        EXPECT_TRUE(it == now.end() || it->second != data) << path << " kept as damaged";
      }
      if (now.empty()) KeptAgain(cache, {part.entry});
    }
  }
}

// A browser that dies at start on what its cache holds (a crash no check
// of the files could foresee) starts once more without it, and that part
// of the cache goes; the next run starts without it and writes it again.
// Here it is Firefox, or WebKitGTK's MiniBrowser, that dies on any cache
// it is given: each is a wrapper around the real program.
TEST(DamagedCache, ABrowserThatDiesOnItStartsOnceMoreWithout) {
  testutil::TempDir t;
  const std::string firefox = "firefox-esr";
  const char* path = getenv("PATH");
  base::Result<std::string> real_firefox = proc::FindExecutable(firefox, path ? path : "");
  ASSERT_TRUE(real_firefox.ok()) << real_firefox.status.message();
  testutil::WriteExecutable(
      t.File("firefox"),
      "#!/bin/sh\n"
      "for a; do [ \"$prev\" = --profile ] && profile=$a; prev=$a; done\n"
      "[ -n \"$profile\" ] && [ -e \"$profile/startupCache/scriptCache.bin\" ] && kill -SEGV $$\n"
      "exec " + real_firefox.value + " \"$@\"\n");
  std::string minibrowser;
  for (const char* dir : {"webkit2gtk-4.1", "webkit2gtk-4.0"}) {
    const std::string p = std::string("/usr/lib/x86_64-linux-gnu/") + dir + "/MiniBrowser";
    if (access(p.c_str(), X_OK) == 0 && minibrowser.empty()) minibrowser = p;
  }
  ASSERT_FALSE(minibrowser.empty());
  testutil::WriteExecutable(t.File("minibrowser"),
                            "#!/bin/sh\n"
                            "[ -e \"$GST_REGISTRY\" ] && kill -SEGV $$\n"
                            "exec " + minibrowser + " \"$@\"\n");
  struct Case {
    const char* name;
    EnvChanges env;
    std::vector<std::string> dropped;
  };
  const Case cases[] = {
      {"Firefox", {{"FIREFOX_PATH", t.File("firefox")}}, {"firefox-profile"}},
      {"WebKitGTK",
       {{"WEBKIT_MINIBROWSER", t.File("minibrowser")}},
       {"gstreamer-registry.bin", "mesa-shader-cache"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cache = t.File(std::string("cache-") + c.name);
    KeptAgain(cache, c.dropped, c.env);  // nothing kept yet: it starts, and keeps
    CrawlsAsUsual(cache, c.env);  // dies on the cache, starts without it
    for (const std::string& entry : c.dropped) EXPECT_FALSE(fs::exists(cache + "/" + entry)) << entry;
    KeptAgain(cache, c.dropped, c.env);
  }
}

// The cache directory under a directory another user can write: they
// could rename it away once the run has checked it and put a directory of
// their own in its place, whose files the browsers would then run as
// their own code. Such a directory is never used (a sticky one, as /tmp
// is, keeps ours in place and is used).
TEST(CacheDirectory, OneThatAnotherUserCouldSwapIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the other user is nobody";
  constexpr unsigned kNobody = 65534;
  testutil::TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    mode_t parent_mode;
    bool used;
  };
  const Case cases[] = {{"writable by all", 0777, false}, {"sticky, writable by all", 01777, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = t.File(c.name[0] == 's' ? "sticky" : "open");
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(chmod(parent.c_str(), c.parent_mode), 0);
    const std::string cache = parent + "/cache", theirs = parent + "/theirs";
    ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
    // As soon as the run has started on the directory, theirs takes its
    // place.
    testutil::Child swapper(
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
         "--regid=" + std::to_string(kNobody), "--clear-groups", "--", "/bin/sh", "-c",
         "mkdir -m 0777 '" + theirs + "' || exit 1\n"
         "while [ ! -e '" + cache + "/driver-code' ]; do sleep 0.01; done\n"
         "mv '" + cache + "' '" + parent + "/ours' && mv '" + theirs + "' '" + cache +
             "' && echo swapped\n"},
        {});
    testutil::Crawl crawl;
    const ProcResult r = crawl.Run(
        "apa", {{"APA", crawl.url("/apa/sample.html")}, {"BROWSER_CACHE", cache}});
    swapper.Signal(SIGKILL);
    const ProcResult swap = swapper.Wait();
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(LastLine(r).value("msg", ""), "SUCCESS - task executed") << Describe(r);
    if (c.used) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(swap.out, "");
      EXPECT_FALSE(fs::is_empty(cache + "/driver-code"));
    } else {
      EXPECT_EQ(r.err, "warning: BROWSER_CACHE \"" + cache + "\" not used: " + parent +
                           ": writable by other users\n");
    }
    // Nothing of the run's went into their directory, wherever it is.
    const std::string now_theirs = swap.out == "swapped\n" ? cache : theirs;
    const std::vector<std::string> left = testutil::ListDir(now_theirs);
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

}  // namespace
}  // namespace reliability
