/*
 * Turns a program name into an executable path, putting names with a slash and candidates built
 * from the search path through one file check.
 */
#include "proc/find.h"

#include <sys/stat.h>
#include <unistd.h>

namespace proc {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // The S_ISREG test is needed because access with X_OK also succeeds on a directory that may be
  // searched.
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

base::Result<std::string> FindExecutable(const std::string& name, std::string_view search_path) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return base::Status::Error(name + ": not an executable file");
  }
  if (search_path.empty()) search_path = "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // With <=, an empty last entry still counts: for "/bin:" start reaches 5, the size, and one more
  // round tries ".".
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string dir(search_path.substr(start, end - start));
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (!name.empty() && IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return base::Status::Error(name + " not found on PATH");
}

}  // namespace proc
