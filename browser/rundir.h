// The run directory: one private directory per process under the temporary
// directory ($TMPDIR; else /dev/shm, where the browsers' start writes no
// disk and the directory goes at once; else /tmp), named
// rate-crawler.XXXXXX, mode 0700. It
// holds the browser side's home (HOME and the XDG directories point into
// it, whatever this process's HOME is) and its TMPDIR, so the browsers and
// the driver write nothing to the user's home and leave nothing in the
// shared temporary directory.
//
// It goes when this process exits (return from main or std::exit), after
// its children have ended. A process that dies otherwise (SIGKILL) leaves
// it; the next run removes it. A run directory is marked as its owner's by
// a file, .owner, holding the owner's pid and start time (from /proc, so a
// reused pid is not taken for the owner) and locked by the owner while it
// runs (so an owner in another pid namespace is not taken for gone). Only
// such marked directories, owned by this user, are ever removed.
#ifndef BROWSER_RUNDIR_H_
#define BROWSER_RUNDIR_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/status.h"

namespace browser {

class RunDirectory {
 public:
  // The run directory of this process, made on first use, after removing
  // those left by runs that are gone. When it cannot be made, every call
  // fails alike. Thread-safe.
  static base::Result<const RunDirectory*> Get();

  const std::string& path() const { return path_; }
  // The browser side's TMPDIR: the directory itself (every character of
  // its path counts: Chromium's socket paths in there must stay under the
  // 107 a socket address holds).
  const std::string& tmp() const { return path_; }

  // The environment of a browser-side child: the entries of `env` that a
  // browser or the driver needs (see AllowedEnvironment), with HOME,
  // XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME, XDG_STATE_HOME,
  // XDG_RUNTIME_DIR and TMPDIR inside this directory.
  std::vector<std::string> ChildEnvironment(
      const std::vector<std::string>& env) const;

 private:
  explicit RunDirectory(std::string path) : path_(std::move(path)) {}
  static base::Result<const RunDirectory*> Make();

  std::string path_;
};

// The environment of a browser-side child of this process: ChildEnvironment
// of this process's environment in its run directory. Fails as Get does.
base::Result<std::vector<std::string>> BrowserEnvironment();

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
  int marker = -1;
};
base::Result<OwnedDirectory> MakeOwnedDirectory(const std::string& base);

// Removes the run directories under `base` whose owner is gone and that
// belong to this user. Directories of live runs, unmarked directories and
// anything else are left alone.
void RemoveStaleRunDirectories(const std::string& base);

// The end of the browser side, for any way out of a run: ends every child
// (EndAllChildren), then removes this process's run directory. Idempotent;
// also run at exit.
void EndBrowserSide();

// Removes `path` and everything under it, never following a symbolic link
// nor leaving its file system; removes what it can.
void RemoveTree(const std::string& path);

}  // namespace browser

#endif  // BROWSER_RUNDIR_H_
