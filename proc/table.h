// The process table, as /proc shows it: for telling whether a process
// still runs, and for tests that look for what a run left behind.
#ifndef PROC_TABLE_H_
#define PROC_TABLE_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace proc {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';  // 'Z' for a zombie
  // The start time (clock ticks since boot): a pid with another start time
  // is another process.
  unsigned long long start_time = 0;
  std::string cmdline;  // arguments joined by single blanks
};

// The process `pid`, or nullopt when there is none.
std::optional<ProcessInfo> ReadProcess(pid_t pid);

// What can be read of the file at `path`: a /proc file of a process that
// ends meanwhile gives what was read before; empty when it cannot be opened
// or is no regular file (base::ReadFile: a link at `path` is not followed).
std::string ReadProcFile(const std::string& path);

// The fields of /proc/<process>/stat (`process`: a pid, or "self") from the
// third, the state, on: element i is field i + 3 of proc(5). Empty when the
// file cannot be read.
std::vector<std::string> ReadStatFields(const std::string& process);

// Every process this process can see, in no particular order. Without
// `with_cmdline` the command lines stay empty and the table comes quicker.
std::vector<ProcessInfo> ListProcesses(bool with_cmdline = true);

// The descendants of `root` in `table` (children first, then theirs).
std::vector<ProcessInfo> Descendants(pid_t root, const std::vector<ProcessInfo>& table);
inline std::vector<ProcessInfo> Descendants(pid_t root) { return Descendants(root, ListProcesses()); }

// True while the process `p` describes still runs: same pid, same start
// time, not a zombie.
bool StillRunning(const ProcessInfo& p);

// The environment of process `pid` holds exactly the entry `entry`
// ("NAME=value"). False when it cannot be read.
bool HasEnvironmentEntry(pid_t pid, const std::string& entry);

}  // namespace proc

#endif  // PROC_TABLE_H_
