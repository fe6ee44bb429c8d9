// The browsers' start-up caches, kept from one run to the next in the
// cache directory the run is given (BROWSER_CACHE). Without one, nothing is
// kept: every browser starts as on a fresh machine.
//
// The Playwright driver's Node keeps the code V8 compiled from the driver's
// modules there (driver-code/: its start is mostly their loading), and
// checks each file itself against its module's source and its own checksum.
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
// The kept copy is BROWSER_CACHE/firefox-profile, with a manifest of its
// files (each one's size and SHA-256); a copy that does not match its
// manifest, whole, is not used but removed, and the run starts Firefox cold.
// It is only ever replaced whole: a new copy is made beside it in a marked
// directory (one that sandbox::RemoveStaleRunDirectories takes when its
// maker is gone), every file flushed to disk, and renamed over it; a run
// reads it through one open directory, so a run sees the old copy or the
// new one, never a mix. No entry in it may be a symbolic link.
//
// A driver or browser that dies at start on what the cache holds for it
// is started once more without it, and that part of the cache goes (the
// next run writes it again): see DropDriverCode, DropWebKitCaches and
// FirefoxStartCache::Drop.
//
// The caches hold code the browsers run as their own, so the directory and
// every directory above it must be safe from other users (see
// UsableCacheDirectory): nobody else can then put another directory in its
// place once it has been checked.
#ifndef BROWSER_START_CACHE_H_
#define BROWSER_START_CACHE_H_

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "base/status.h"

namespace browser {

// The real path of `dir` when it can hold the caches: an absolute path to
// a directory (made, mode 0700, when missing and its parent exists), not a
// symbolic link, belonging to this user and writable by nobody else, under
// directories that belong to this user or root and that nobody else can
// write, unless they are sticky (as /tmp is). Otherwise why not.
base::Result<std::string> UsableCacheDirectory(const std::string& dir);

// The environment that points GStreamer and Mesa at their caches in the
// cache directory `dir` (NAME -> value).
std::map<std::string, std::optional<std::string>> WebKitCacheEnvironment(const std::string& dir);

// The environment that has the Playwright driver keep its modules' compiled
// code in the cache directory `dir` (NAME -> value), or nothing without one.
std::map<std::string, std::optional<std::string>> DriverCacheEnvironment(
    const std::optional<std::string>& dir);

// Remove from the cache directory `dir` the driver's compiled code, or
// GStreamer's registry and Mesa's shaders. Each goes in one step for a run
// that reads it meanwhile; a removal cut short is swept by a later run.
void DropDriverCode(const std::string& dir);
void DropWebKitCaches(const std::string& dir);

// Firefox's caches in the cache directory `dir`, for one run.
class FirefoxStartCache {
 public:
  // `dir` as UsableCacheDirectory gave it.
  explicit FirefoxStartCache(std::string dir) : dir_(std::move(dir)) {}

  // Makes the profile directory `profile` (new, mode 0700) and copies the
  // kept caches into it, if there are any. Fails only when `profile` cannot
  // be made. A kept copy that does not match its manifest is removed and
  // leaves the profile empty (a cold start, as without the cache); one
  // that cannot be copied for another reason is left, and so is the
  // profile empty.
  base::Status Seed(const std::string& profile);

  // Whether Seed copied kept caches into the profile.
  bool seeded() const { return !seeded_.empty(); }

  // For a Firefox that died at start on the profile Seed made: removes the
  // kept copy it was seeded from, unless another run has replaced it since.
  void Drop();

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
  // The kept copy Seed read (0: none).
  dev_t kept_dev_ = 0;
  ino_t kept_ino_ = 0;
};

}  // namespace browser

#endif  // BROWSER_START_CACHE_H_
