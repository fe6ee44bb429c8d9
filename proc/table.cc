#include "proc/table.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

#include "base/fd.h"
#include "base/file.h"

namespace proc {
namespace {

std::optional<ProcessInfo> ReadProcessInfo(pid_t pid, bool with_cmdline) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::vector<std::string> f = ReadStatFields(std::to_string(pid));
  if (f.size() < 20) return std::nullopt;  // fields from 3 (state) on
  ProcessInfo p;
  p.pid = pid;
  p.state = f[0].empty() ? '?' : f[0][0];
  p.ppid = static_cast<pid_t>(std::atoi(f[1].c_str()));
  p.start_time = std::strtoull(f[19].c_str(), nullptr, 10);  // field 22
  if (!with_cmdline) return p;
  p.cmdline = ReadProcFile(dir + "/cmdline");
  while (!p.cmdline.empty() && p.cmdline.back() == '\0') p.cmdline.pop_back();
  std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
  return p;
}

}  // namespace

std::string ReadProcFile(const std::string& path) {
  return base::ReadFile(AT_FDCWD, path).data;
}

std::vector<std::string> ReadStatFields(const std::string& process) {
  const std::string stat = ReadProcFile("/proc/" + process + "/stat");
  // pid (comm) state ppid ...: comm may hold blanks and parentheses.
  const size_t rp = stat.rfind(')');
  std::vector<std::string> fields;
  if (rp == std::string::npos || rp + 2 > stat.size()) return fields;
  std::istringstream rest(stat.substr(rp + 2));
  for (std::string w; rest >> w;) fields.push_back(w);
  return fields;
}

std::optional<ProcessInfo> ReadProcess(pid_t pid) { return ReadProcessInfo(pid, true); }

std::vector<ProcessInfo> ListProcesses(bool with_cmdline) {
  std::vector<ProcessInfo> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // atoi gives 0 for names that do not start with a number, such as "self" or "..", which drops
    // them here.
    if (pid <= 0) continue;
    // A process can end between readdir and this read; it is then left out.
    if (std::optional<ProcessInfo> p = ReadProcessInfo(pid, with_cmdline)) out.push_back(*p);
  }
  closedir(d);
  return out;
}

std::vector<ProcessInfo> Descendants(pid_t root, const std::vector<ProcessInfo>& table) {
  std::vector<ProcessInfo> out;
  // Holding the root and every pid found keeps the walk finite even if parent links form a loop,
  // and lists no pid twice.
  std::set<pid_t> seen = {root};
  std::vector<pid_t> frontier = {root};
  while (!frontier.empty()) {
    // Taking from the back means that for children 2 and 3 of the root, those of 3 are listed
    // before those of 2.
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (const ProcessInfo& p : table) {
      if (p.ppid == parent && seen.insert(p.pid).second) {
        out.push_back(p);
        frontier.push_back(p.pid);
      }
    }
  }
  return out;
}

bool StillRunning(const ProcessInfo& p) {
  std::optional<ProcessInfo> now = ReadProcessInfo(p.pid, false);
  // A zombie keeps its pid and start time until reaped, so the state must be tested as well.
  return now && now->start_time == p.start_time && now->state != 'Z';
}

bool HasEnvironmentEntry(pid_t pid, const std::string& entry) {
  const std::string env = ReadProcFile("/proc/" + std::to_string(pid) + "/environ");
  size_t start = 0;
  while (start < env.size()) {
    size_t end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    // Compares the whole entry, so "A=1" does not match "A=12".
    if (env.compare(start, end - start, entry) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace proc
