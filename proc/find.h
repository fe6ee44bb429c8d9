// Finding the executables a process starts.
#ifndef PROC_FIND_H_
#define PROC_FIND_H_

#include <string>
#include <string_view>

#include "base/status.h"

namespace proc {

// True when `path` is a regular file this process may execute.
bool IsExecutableFile(const std::string& path);

// `name` itself when it holds a slash and is an executable file, else the
// first executable file called `name` in the directories of `search_path`
// (a PATH value: an empty entry is the working directory; an empty value is
// /usr/local/bin:/usr/bin:/bin). Directories never match. Fails with a
// message naming `name`.
base::Result<std::string> FindExecutable(const std::string& name, std::string_view search_path);

}  // namespace proc

#endif  // PROC_FIND_H_
