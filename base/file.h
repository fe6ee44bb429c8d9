// Files written whole or not at all.
#ifndef BASE_FILE_H_
#define BASE_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace base {

struct ReplaceOptions {
  // The new file's mode, as it is (the umask does not apply), unless
  // `less_umask` says to take the umask off it as open(2) would.
  mode_t mode = 0600;
  bool less_umask = false;
};

// Replaces the file `name` in the directory open as `dir_fd` (AT_FDCWD for
// the working directory, where `name` may then be a path) with `data`: a
// new hidden file beside it, written whole, flushed to disk, given its mode,
// then renamed over `name`, and the directory flushed. A reader sees the
// old file or the new one, never a part of either; after a crash or a power
// loss the name holds one of them whole. Whatever was at `name` (a link, a
// pipe) is replaced, never written through. On failure `name` is as it was
// and no temporary file stays; the error names the step and the file.
Status ReplaceFile(int dir_fd, const std::string& name, std::string_view data,
                   const ReplaceOptions& options = {});

// ReplaceFile for a path.
Status ReplaceFile(const std::string& path, std::string_view data,
                   const ReplaceOptions& options = {});

// Writes all of `data` to `fd`, going on after short writes and EINTR.
Status WriteAll(int fd, std::string_view data);

}  // namespace base

#endif  // BASE_FILE_H_
