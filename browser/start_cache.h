// The browsers' start-up caches, kept from one run to the next in the
// cache directory the run is given (BROWSER_CACHE). Without one, nothing is
// kept: every browser starts as on a fresh machine.
//
// The Playwright driver keeps the code V8 compiled from its modules there
// (its start is mostly their loading); V8 refuses code made by another V8,
// and the driver code made from another source.
//
// WebKitGTK's media framework, GStreamer, keeps its plugin registry there,
// rather than scanning every plugin at each start, and Mesa (WebKitGTK's
// software GL) its compiled shaders; each checks and rewrites its own.
//
// A new Firefox profile compiles the browser's own code on its first start.
// A profile that holds the caches an earlier start of the same Firefox wrote
// (the files of its startupCache directory, tied to their build by
// compatibility.ini) skips that: about a second of launch and of CPU here.
// Firefox reads compatibility.ini itself and drops caches that another build
// wrote, rewriting the file; that is how a kept copy is known to be stale.
// Beside them is kept the remote-settings database, which a new profile
// fills at every start from the lists built into Firefox; Firefox brings a
// kept one up to date with its own lists itself, and pages cannot write to
// it. Nothing else of a profile is kept (no page's cookies or storage).
//
// The kept copy is BROWSER_CACHE/firefox-profile. It is only ever replaced
// whole: a new copy is made beside it in a marked directory (one that
// sandbox::RemoveStaleRunDirectories takes when its maker is gone) and renamed over
// it, and a run reads it through one open directory, so a run sees the old
// copy or the new one, never a mix. The directory must belong to this user
// and be writable by nobody else (the caches hold code that Firefox runs as
// its own), and no entry in it may be a symbolic link.
#ifndef BROWSER_START_CACHE_H_
#define BROWSER_START_CACHE_H_

#include <map>
#include <optional>
#include <string>

#include "base/status.h"

namespace browser {

// `dir` when it can hold the caches: an absolute path to a directory (made,
// mode 0700, when missing and its parent exists), not a symbolic link,
// belonging to this user and writable by nobody else. Otherwise why not.
base::Result<std::string> UsableCacheDirectory(const std::string& dir);

// The environment that points GStreamer and Mesa at their caches in the
// cache directory `dir` (NAME -> value).
std::map<std::string, std::optional<std::string>> WebKitCacheEnvironment(const std::string& dir);

// The environment that has the Playwright driver keep its modules' compiled
// code in the cache directory `dir` (NAME -> value), or nothing without one.
std::map<std::string, std::optional<std::string>> DriverCacheEnvironment(
    const std::optional<std::string>& dir);

// Firefox's caches in the cache directory `dir`, for one run.
class FirefoxStartCache {
 public:
  // `dir` as UsableCacheDirectory gave it.
  explicit FirefoxStartCache(std::string dir) : dir_(std::move(dir)) {}

  // Makes the profile directory `profile` (new, mode 0700) and copies the
  // kept caches into it, if there are any. Fails only when `profile` cannot
  // be made: a kept copy that cannot be read whole leaves the profile empty
  // (a cold start, as without the cache).
  base::Status Seed(const std::string& profile);

  // After Firefox has started on `profile`: whether its caches should be
  // kept for later runs, because none were kept, Firefox found the kept
  // ones stale, or they lack the settings database that `profile` has.
  bool WantsKeeping(const std::string& profile) const;

  // Keeps the caches of `profile`, which Firefox has written and closed,
  // in place of those kept.
  base::Status Keep(const std::string& profile) const;

 private:
  std::string dir_;
  // compatibility.ini as Seed copied it; empty when nothing was copied.
  std::string seeded_;
  // Whether Seed copied the settings database.
  bool seeded_settings_ = false;
};

}  // namespace browser

#endif  // BROWSER_START_CACHE_H_
