// Files read whole, and files written whole or not at all.
#ifndef BASE_FILE_H_
#define BASE_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <limits>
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

// What ReadFile found.
struct FileRead {
  enum class Outcome {
    kWhole,       // `data` is the whole file
    kNotOpened,   // open failed (`error`); a link at the name is not followed (ELOOP)
    kNotRegular,  // a directory, a pipe, a device...
    kReadFailed,  // fstat or a read failed (`error`); `data` is what came before
    kTooLarge,    // more than the most asked for; `data` is what came before
  };
  Outcome outcome = Outcome::kNotOpened;
  int error = 0;  // the errno of kNotOpened and kReadFailed
  std::string data;
  bool ok() const { return outcome == Outcome::kWhole; }
};

// Reads the regular file `name` of the directory open as `dir_fd`
// (AT_FDCWD: `name` may be a path), of at most `most` bytes. A link at the
// name is not followed and nothing but a regular file is read (a pipe or a
// device is opened without blocking and left alone). A /proc file of a
// process that ends while it is read gives kReadFailed with what came
// before.
FileRead ReadFile(int dir_fd, const std::string& name,
                  size_t most = std::numeric_limits<size_t>::max());

// Writes all of `data` to `fd`, going on after short writes and EINTR.
Status WriteAll(int fd, std::string_view data);

}  // namespace base

#endif  // BASE_FILE_H_
