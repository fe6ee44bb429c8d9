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

#include "base/json.h"
#include "proc/environment.h"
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

namespace {

// What a container runtime leaves to tell a container; none of it is on a
// host (where systemd-nspawn writes the third only inside its containers).
bool MarkedAsContainer(const std::vector<std::string>& env) {
  for (const char* mark : {"/run/.containerenv", "/.dockerenv", "/run/systemd/container"}) {
    if (access(mark, F_OK) == 0) return true;
  }
  for (const char* name : {"container", "KUBERNETES_SERVICE_HOST"}) {
    if (!proc::Lookup(env, name).value_or("").empty()) return true;
  }
  return false;
}

// The inits that run one command and exit when it does, the runtimes'
// --init among them (podman's catatonit runs as podman-init).
bool SmallInit(const std::string& comm) {
  for (const char* name : {"catatonit", "podman-init", "tini", "tini-static", "docker-init",
                           "dumb-init"}) {
    if (comm == name) return true;
  }
  return false;
}

}  // namespace

base::Status CheckInContainer(const std::vector<std::string>& env) {
  constexpr char kPrefix[] = "BROWSER_ISOLATION=container: ";
  constexpr char kInstead[] =
      "unset BROWSER_ISOLATION (or set it to namespaces) to give the browsers namespaces of "
      "their own";
  if (!MarkedAsContainer(env)) {
    return base::Status::Error(std::string(kPrefix) +
                                   "not in a container (no /run/.containerenv, /.dockerenv, "
                                   "/run/systemd/container, nor container or "
                                   "KUBERNETES_SERVICE_HOST variable), so nothing bounds the "
                                   "browsers; " + kInstead,
                               base::Status::Kind::kAbort);
  }
  if (getpid() == 1) return base::Status();
  std::string init = proc::ReadProcFile("/proc/1/comm");
  while (!init.empty() && init.back() == '\n') init.pop_back();
  if (getppid() == 1 && SmallInit(init)) return base::Status();
  return base::Status::Error(
      std::string(kPrefix) + "the crawler is not the container's first process nor the child of "
          "a small init (PID 1 is " + base::Quote(init) + "), so its browsers would outlive it; "
          "run it as the container's command (or under catatonit or tini), or " + kInstead,
      base::Status::Kind::kAbort);
}

}  // namespace sandbox
