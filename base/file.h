// Files read whole, and files written whole or not at all.
#ifndef BASE_FILE_H_
#define BASE_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/status.h"

namespace base {

struct ReplaceOptions {
  // The new file's mode, as it is (the umask does not apply), unless
  // `less_umask` says to take the umask off it as open(2) would.
  mode_t mode = 0600;
  bool less_umask = false;
  // A file already at the name is kept and the commit fails (EEXIST)
  // instead of replacing it.
  bool exclusive = false;
};

// A file written in parts and put in place whole, as ReplaceFile does
// with one part: made as a new hidden file beside its name
// ("." + name + ".XXXXXX"), written with Write, then flushed to disk, given
// its mode and renamed over the name by Commit. Dropped without a Commit
// (or after a failed one), the hidden file is removed and the name is as it
// was.
class AtomicFile {
 public:
  // The hidden file for `name` in the directory open as `dir_fd` (AT_FDCWD:
  // the working directory, where `name` may be a path).
  static Result<std::unique_ptr<AtomicFile>> Create(int dir_fd, const std::string& name,
                                                    const ReplaceOptions& options = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends `data`. After a failure nothing more is written and Commit
  // gives that failure.
  Status Write(std::string_view data);
  // The first failure of Write, else the file flushed, given its mode and
  // renamed over the name, and the directory flushed. Once only.
  Status Commit();

  // The hidden file's name as errors show it.
  const std::string& temporary_name() const { return shown_tmp_; }

 private:
  AtomicFile() = default;

  UniqueFd dir_;  // the directory, when it was opened here
  int dir_fd_ = -1;
  UniqueFd fd_;
  std::string name_, tmp_, shown_dir_, shown_tmp_;
  mode_t mode_ = 0600;
  bool chmod_ = true;  // false when the umask came off the mode at creation
  bool exclusive_ = false;
  Status failed_;
  bool done_ = false;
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
