#include "proc/child.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>

#include "base/fd.h"

namespace proc {
namespace {

using Clock = std::chrono::steady_clock;
using base::Result;
using base::Status;

// What the child tells the parent on the report pipe before exec: the pid
// of the program when it runs in a PID namespace (kPid), or the errno of a
// step that failed (kFailed). The pipe closes at exec.
struct Report {
  enum Kind : int { kFailed = 1, kPid = 2 } kind;
  int value;
};

// What the child needs after fork, all made before it: between fork and
// exec only async-signal-safe calls run.
struct ExecPlan {
  std::vector<char*> argv, envp;
  std::vector<std::pair<int, int>> fds;  // child's number, ours
  int max_target = 2;
  const char* cwd = nullptr;
  int report = -1;  // close-on-exec pipe
  pid_t parent = 0;
  bool pid_namespace = false;
  const ChildLaunch* child = nullptr;
};

void Tell(int fd, Report::Kind kind, int value) {
  const Report r{kind, value};
  ssize_t ignored = write(fd, &r, sizeof r);
  (void)ignored;
}

[[noreturn]] void Fail(int report) {
  Tell(report, Report::kFailed, errno);
  _exit(127);
}

// In the child, between fork and exec.
[[noreturn]] void ExecChild(const ExecPlan& plan) {
  const ChildLaunch& launch = *plan.child;
  for (const Namespace& ns : launch.namespaces) {
    if (setns(ns.fd, ns.type) != 0) Fail(plan.report);
  }
  if (plan.pid_namespace) {
    // setns puts only later children into the PID namespace: the program
    // is forked once more, as a child of our parent, and this process
    // says which pid it got and leaves.
    const long program = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
    if (program < 0) Fail(plan.report);
    if (program > 0) {
      Tell(plan.report, Report::kPid, static_cast<int>(program));
      _exit(0);
    }
  }
  if (launch.death_signal != 0) {
    prctl(PR_SET_PDEATHSIG, launch.death_signal);
    // The parent already gone (in a PID namespace it is out of sight: 0).
    if (!plan.pid_namespace && getppid() != plan.parent) _exit(126);
  }
  if (launch.reset_signals) {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  if (launch.own_process_group) setpgid(0, 0);
  // Move every source above the targets first, so that no dup2 overwrites
  // a source still to be used; then put them in place.
  const int floor = std::max(plan.max_target, plan.report) + 1;
  const int report = fcntl(plan.report, F_DUPFD_CLOEXEC, floor);
  if (report < 0) Fail(plan.report);
  int high[64];
  const size_t n = std::min<size_t>(plan.fds.size(), std::size(high));
  for (size_t i = 0; i < n; ++i) {
    high[i] = fcntl(plan.fds[i].second, F_DUPFD_CLOEXEC, floor);
    if (high[i] < 0) Fail(report);
  }
  for (size_t i = 0; i < n; ++i) {
    if (dup2(high[i], plan.fds[i].first) < 0) Fail(report);
  }
  // Everything else of ours closes at exec (the report pipe among them,
  // which tells the parent the exec succeeded).
  close_range(static_cast<unsigned>(plan.max_target) + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  if (plan.cwd && chdir(plan.cwd) != 0) Fail(report);
  execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  Fail(report);
}

// Forks and execs `plan`; the program's pid once its exec succeeded.
Result<pid_t> ForkExec(ExecPlan& plan) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return base::ErrnoError("pipe");
  base::UniqueFd reader(pipe_fds[0]);
  plan.report = pipe_fds[1];
  plan.parent = getpid();
  const pid_t forked = fork();
  if (forked == 0) ExecChild(plan);
  const int fork_errno = errno;
  close(pipe_fds[1]);
  if (forked < 0) return base::ErrnoError("fork " + plan.child->argv[0], fork_errno);
  // Until every writer is gone: the program's exec (or its failure) and,
  // in a PID namespace, the exit of the process that forked it.
  pid_t program = plan.pid_namespace ? 0 : forked;
  int failed = 0;
  for (;;) {
    Report r;
    const ssize_t n = read(reader.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof r) break;
    if (r.kind == Report::kPid) program = r.value;
    if (r.kind == Report::kFailed && failed == 0) failed = r.value;
  }
  if (plan.pid_namespace || failed != 0) waitpid(forked, nullptr, 0);
  if (failed != 0 || program <= 0) {
    if (program > 0 && program != forked) waitpid(program, nullptr, 0);
    return base::ErrnoError("starting " + plan.child->argv[0], failed != 0 ? failed : ECHILD);
  }
  return program;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(ChildLaunch launch) {
  if (launch.argv.empty()) return Status::Error("starting a child: no command");
  if (launch.fds.size() > 64) return Status::Error("starting a child: too many descriptors");
  ExecPlan plan;
  plan.child = &launch;
  for (std::string& a : launch.argv) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (std::string& e : launch.env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  if (!launch.cwd.empty()) plan.cwd = launch.cwd.c_str();
  for (const Namespace& ns : launch.namespaces) {
    plan.pid_namespace = plan.pid_namespace || ns.type == CLONE_NEWPID;
  }
  const base::UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return base::ErrnoError("open /dev/null");
  for (int std_fd : {0, 1, 2}) {
    if (!launch.fds.count(std_fd)) plan.fds.emplace_back(std_fd, devnull.get());
  }
  for (const auto& [target, ours] : launch.fds) {
    plan.fds.emplace_back(target, ours == kDevNull ? devnull.get() : ours);
    plan.max_target = std::max(plan.max_target, target);
  }
  Result<pid_t> pid = ForkExec(plan);
  if (!pid.ok()) return pid.status;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(launch), pid.value));
}

ChildProcess::~ChildProcess() { Stop(); }

void ChildProcess::SetEnding(Ending ending) { ending_ = std::move(ending); }

std::optional<int> ChildProcess::Wait(int options) {
  std::lock_guard<std::mutex> l(mu_);
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, options);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = st;
  } else if (r < 0 && errno == ECHILD) {
    status_ = 0;  // reaped by someone else: gone all the same
  }
  return status_;
}

std::optional<int> ChildProcess::Poll() { return Wait(WNOHANG); }

void ChildProcess::Reap() { (void)Wait(0); }

std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds timeout,
                                         const std::function<void(int max_ms)>& idle) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (std::optional<int> st = Poll()) return st;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    const int step = static_cast<int>(std::min<long long>(left.count(), 50));
    if (idle) {
      idle(step);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(step, 10)));
    }
  }
}

void ChildProcess::Signal(int sig) {
  // Under the lock: a reaped child's pid may belong to another process.
  std::lock_guard<std::mutex> l(mu_);
  if (status_ || pid_ <= 0) return;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    return;
  }
  kill(pid_, sig);
}

void ChildProcess::Terminate(std::chrono::milliseconds grace) {
  if (Poll()) return;
  Signal(SIGTERM);
  if (WaitFor(grace)) return;
  Signal(SIGKILL);
  Reap();
}

void ChildProcess::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (ending_) ending_(*this);
  Terminate(launch_.term_grace);
}

std::string ChildProcess::DescribeExit() {
  std::optional<int> st = Poll();
  if (!st) return "";
  if (WIFEXITED(*st)) return "exited with status " + std::to_string(WEXITSTATUS(*st));
  if (WIFSIGNALED(*st)) return "killed by signal " + std::to_string(WTERMSIG(*st));
  return "exited";
}

}  // namespace proc
