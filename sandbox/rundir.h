// The run directory: one private directory per run under the temporary
// directory (TMPDIR; else /dev/shm, where the browsers' start writes no
// disk and the directory goes at once; else /tmp), named
// rate-crawler.XXXXXX, mode 0700. It holds the browser side's home (HOME
// and the XDG directories point into it, whatever the crawler's HOME is)
// and its TMPDIR, so the browsers and the driver write nothing to the
// user's home and leave nothing in the shared temporary directory.
//
// Its owner removes it after the browser side has ended. A run that dies
// otherwise (SIGKILL) leaves it; the next run removes it. A run directory
// is marked as its owner's by a file, .owner, holding the owner's pid and
// start time (from /proc, so a reused pid is not taken for the owner) and
// locked by the owner while it runs (so an owner in another pid namespace
// is not taken for gone). Only such marked directories, owned by this
// user, are ever removed.
#ifndef SANDBOX_RUNDIR_H_
#define SANDBOX_RUNDIR_H_

#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/status.h"

namespace sandbox {

class RunDirectory {
 public:
  // Makes a run directory under `temp_dir` (empty: /dev/shm, else /tmp),
  // after removing those left there by runs that are gone.
  static base::Result<std::unique_ptr<RunDirectory>> Make(const std::string& temp_dir);

  const std::string& path() const { return path_; }
  // The browser side's TMPDIR: the directory itself (every character of
  // its path counts: Chromium's socket paths in there must stay under the
  // 107 a socket address holds).
  const std::string& tmp() const { return path_; }

  // The environment of a browser-side child: the entries of `env` that a
  // browser or the driver needs (see AllowedEnvironment), with HOME,
  // XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME, XDG_STATE_HOME,
  // XDG_RUNTIME_DIR and TMPDIR inside this directory.
  std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env) const;

  // Removes the directory and everything in it, and lets go of its mark.
  // For after everything that wrote in it has ended. Idempotent.
  void Remove();

 private:
  RunDirectory(std::string path, base::UniqueFd marker)
      : path_(std::move(path)), marker_(std::move(marker)) {}

  std::string path_;
  base::UniqueFd marker_;  // its lock says the run is alive
  bool removed_ = false;
};

// The entries of `env` ("NAME=value") that a browser-side child may see:
// PATH, LANG, LANGUAGE, LC_*, TZ, the proxy settings (http_proxy and the
// like, either case), PLAYWRIGHT_* and DEBUG (the driver's own switches).
// Nothing else: not the crawler's settings (DBURI, NATSURI, the pages),
// not a desktop session's addresses.
std::vector<std::string> AllowedEnvironment(const std::vector<std::string>& env);

// A new directory under `base`, named and marked as a run directory is
// (rate-crawler.XXXXXX, mode 0700, with its .owner), so that
// RemoveStaleRunDirectories(base) takes it once this process is gone. The
// mark's lock is held through `marker` until that descriptor is closed.
struct OwnedDirectory {
  std::string path;
  base::UniqueFd marker;
};
base::Result<OwnedDirectory> MakeOwnedDirectory(const std::string& base);

// Removes the run directories under `base` whose owner is gone and that
// belong to this user. Directories of live runs, unmarked directories and
// anything else are left alone.
void RemoveStaleRunDirectories(const std::string& base);

// Removes `path` and everything under it, never following a symbolic link
// nor leaving its file system; removes what it can.
void RemoveTree(const std::string& path);

}  // namespace sandbox

#endif  // SANDBOX_RUNDIR_H_
