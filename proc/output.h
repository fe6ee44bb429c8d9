// What a child says on the descriptors it was given: its ready line, and
// its log in a memory file.
#ifndef PROC_OUTPUT_H_
#define PROC_OUTPUT_H_

#include <chrono>
#include <string>

#include "base/status.h"

namespace proc {

// The first line a child writes to the pipe `fd` (how a child says it is
// ready), without its line break. kTimeout when none comes within
// `timeout`, kClosed when the pipe ends before a whole line.
base::Result<std::string> ReadReadyLine(int fd, std::chrono::milliseconds timeout);

// The whole of what was written to the file `fd` (a child's log in a
// memory file), read from its start.
std::string ReadWritten(int fd);

}  // namespace proc

#endif  // PROC_OUTPUT_H_
