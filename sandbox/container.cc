#include "sandbox/container.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "proc/table.h"

namespace sandbox {

base::Result<std::unique_ptr<ProcessTree>> ProcessTree::Adopt() {
  int was = 0;
  prctl(PR_GET_CHILD_SUBREAPER, &was);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return base::ErrnoError("browser side: making the crawler its processes' subreaper");
  }
  std::set<pid_t> spared;
  for (const proc::ProcessInfo& p : proc::ListProcesses(false)) {
    if (p.ppid == getpid()) spared.insert(p.pid);
  }
  return std::unique_ptr<ProcessTree>(new ProcessTree(std::move(spared), was));
}

ProcessTree::~ProcessTree() { prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_); }

std::set<pid_t> ProcessTree::Members() const {
  const std::vector<proc::ProcessInfo> table = proc::ListProcesses(false);
  // The spared subtrees, then the rest of ours.
  std::set<pid_t> spared;
  for (pid_t s : spared_) {
    spared.insert(s);
    for (const proc::ProcessInfo& p : proc::Descendants(s, table)) spared.insert(p.pid);
  }
  std::set<pid_t> members;
  for (const proc::ProcessInfo& p : proc::Descendants(getpid(), table)) {
    if (!spared.count(p.pid)) members.insert(p.pid);
  }
  return members;
}

void ProcessTree::KillAll(const std::function<bool(pid_t)>& reap_owned) {
  // A process killed here may have forked once more first, and what dies
  // leaves its children to this process: kill and reap until nothing of
  // the tree is left. Each round at least reaps what the last one killed.
  for (int round = 0; round < 1000; ++round) {
    const std::set<pid_t> members = Members();
    if (members.empty()) return;
    for (pid_t pid : members) kill(pid, SIGKILL);
    bool reaped = false;
    for (pid_t pid : members) {
      const std::optional<proc::ProcessInfo> p = proc::ReadProcess(pid);
      if (!p || p->ppid != getpid()) continue;
      if (!reap_owned(pid)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      reaped = true;
    }
    // What is left are grandchildren whose parents were still dying.
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool BrowserSandboxesPossible() {
  // A child in a user namespace of its own, where it holds every
  // capability, tries what the sandboxes do first.
  const long pid = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) _exit(chroot("/") == 0 ? 0 : 1);
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace sandbox
