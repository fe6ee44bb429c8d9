// A read-modify-replace of one small regular file under a lock file beside
// it, that never blocks on what it finds at either name.
#ifndef METRICS_LOCKED_FILE_H_
#define METRICS_LOCKED_FILE_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/status.h"

namespace metrics {

struct LockedReplace {
  std::string dir;        // the directory; may itself be a link
  std::string name;       // the file in it
  std::string lock_name;  // the lock file in it, made (mode 0600) when missing
  // How long the lock is waited for with no other writer replacing the
  // file meanwhile (six times that at most); then the replace fails.
  std::chrono::milliseconds lock_wait{5000};
  // When given, the lock is not waited for past this time, whatever the
  // other writers do (a run's deadline).
  std::optional<std::chrono::steady_clock::time_point> give_up;
  mode_t mode = 0644;     // the new file's mode, as it is
};

// Takes the lock, reads `name` (empty when there is none), replaces it with
// what `make` gives for that text and lets the lock go. Only a regular file
// is read or replaced: anything else at the name (a FIFO, a link, a
// directory) and a file that cannot be read are left as they are, and the
// replace fails. Opens nothing in a way that can block and follows no link
// inside `dir`. `make` runs under the lock; it may use `dir_fd`, the open
// directory. Errors name the file and start with "metrics: ".
base::Status ReplaceUnderLock(
    const LockedReplace& where,
    const std::function<std::string(std::string_view previous, int dir_fd)>& make);

// Opens (making it, mode 0600, when missing) the regular file `name` in
// `dir_fd` for locking, without blocking and without following a link.
base::Result<base::UniqueFd> OpenLockFile(int dir_fd, const std::string& name,
                                          const std::string& shown);

}  // namespace metrics

#endif  // METRICS_LOCKED_FILE_H_
