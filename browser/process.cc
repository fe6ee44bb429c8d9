#include "browser/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/phase.h"
#include "browser/netns.h"

extern char** environ;

namespace browser {
namespace {

using Clock = std::chrono::steady_clock;
using base::Result;
using base::Status;

std::string Errno(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

}  // namespace

// ---- Executables and ports ----

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

Result<std::string> FindExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return Status::Error(name + ": not an executable file");
  }
  std::string path = base::Env("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (!name.empty() && IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Status::Error(name + " not found on PATH");
}

Result<int> FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Error(Errno("socket", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  const int err = errno;
  close(fd);
  if (port < 0) return Status::Error(Errno("finding a free port", err));
  return port;
}

// ---- Environments ----

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> ChangeEnvironment(const std::vector<std::string>& env,
                                           const EnvChanges& changes) {
  std::vector<std::string> out;
  for (const std::string& kv : env) {
    if (!changes.count(kv.substr(0, kv.find('=')))) out.push_back(kv);
  }
  for (const auto& [k, v] : changes) {
    if (v) out.push_back(k + "=" + *v);
  }
  return out;
}

// ---- The process table ----

base::Result<std::string> ReadReadyLine(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return base::Status::Error("timed out", base::Status::Kind::kTimeout);
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Status::Error(std::string("poll: ") + std::strerror(errno));
    if (r == 0) continue;
    char buf[32];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Status::Error("pipe closed", base::Status::Kind::kClosed);
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.find('\n'));
}

std::string ReadWritten(int fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(all.size()))) > 0) {
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

std::string ReadProcFile(const std::string& path) {
  // Plain reads: a process that goes while its /proc files are read fails
  // the read with ESRCH, which a file stream would throw as an exception
  // out of the iterator. Such a file reads as what came before.
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fd);
  return out;
}

namespace {

std::optional<ProcessInfo> ReadProcessInfo(pid_t pid, bool with_cmdline) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = ReadProcFile(dir + "/stat");
  // pid (comm) state ppid ...: comm may hold blanks and parentheses.
  const size_t rp = stat.rfind(')');
  if (rp == std::string::npos || rp + 2 > stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(rp + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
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

std::optional<ProcessInfo> ReadProcess(pid_t pid) { return ReadProcessInfo(pid, true); }

std::vector<ProcessInfo> ListProcesses(bool with_cmdline) {
  std::vector<ProcessInfo> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    if (std::optional<ProcessInfo> p = ReadProcessInfo(pid, with_cmdline)) out.push_back(*p);
  }
  closedir(d);
  return out;
}

std::vector<ProcessInfo> Descendants(pid_t root,
                                     const std::vector<ProcessInfo>& table) {
  std::vector<ProcessInfo> out;
  std::set<pid_t> seen = {root};
  std::vector<pid_t> frontier = {root};
  while (!frontier.empty()) {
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
  return now && now->start_time == p.start_time && now->state != 'Z';
}

bool HasEnvironmentEntry(pid_t pid, const std::string& entry) {
  const std::string env = ReadProcFile("/proc/" + std::to_string(pid) + "/environ");
  size_t start = 0;
  while (start < env.size()) {
    size_t end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    if (env.compare(start, end - start, entry) == 0) return true;
    start = end + 1;
  }
  return false;
}

// ---- Children ----

// Every started child not yet stopped, and whether orphans are ours to end.
// Never destroyed: the exit hook may run after static destructors of other
// translation units.
struct ChildRegistry {
  std::mutex mu;
  std::set<ChildProcess*> live;
  // Held by the exit path for the whole of its run, and by every Stop: a
  // child that its owner ends on another thread (a launch giving up while
  // the run ends) waits until the exit path no longer holds it.
  std::recursive_mutex ending_mu;
  bool adopt_orphans = false;

  static ChildRegistry& Get() {
    static ChildRegistry* r = [] {
      auto* reg = new ChildRegistry;
      std::atexit(EndAllChildren);
      return reg;
    }();
    return *r;
  }

  void Add(ChildProcess* c) {
    std::lock_guard<std::mutex> l(mu);
    live.insert(c);
  }
  void Remove(ChildProcess* c) {
    std::lock_guard<std::mutex> l(mu);
    live.erase(c);
  }
  std::vector<ChildProcess*> InStage(ExitStage stage) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<ChildProcess*> out;
    for (ChildProcess* c : live) {
      if (c->launch().exit_stage == stage) out.push_back(c);
    }
    return out;
  }

  // Asks the children of `stage` to end: SIGTERM, or their own ending,
  // which may wait until it is done. Returns the end of their grace period.
  Clock::time_point BeginStage(ExitStage stage);
  // Waits for the children of `stage` until `deadline`, then stops (kills
  // and reaps) those left.
  void FinishStage(ExitStage stage, Clock::time_point deadline);
};

namespace {

// What the child needs after fork, all made before it: between fork and
// exec only async-signal-safe calls run.
struct ExecPlan {
  std::vector<char*> argv, envp;
  std::vector<std::pair<int, int>> fds;  // child's number, ours
  int max_target = 2;
  const char* cwd = nullptr;
  int devnull = -1;
  int report = -1;  // close-on-exec pipe that reports a failed exec
  pid_t parent = 0;
  const ChildLaunch* child = nullptr;
  int user_ns = -1, net_ns = -1;  // the namespaces to join, if any
};

[[noreturn]] void Fail(int report) {
  const int e = errno;
  ssize_t ignored = write(report, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

// In the child, between fork and exec.
[[noreturn]] void ExecChild(const ExecPlan& plan) {
  const ChildLaunch& launch = *plan.child;
  if (plan.user_ns >= 0) {
    errno = JoinNamespaces(plan.user_ns, plan.net_ns);
    if (errno != 0) Fail(plan.report);
  }
  if (launch.death_signal != 0) {
    prctl(PR_SET_PDEATHSIG, launch.death_signal);
    if (getppid() != plan.parent) _exit(126);  // the parent is already gone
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
  close_range(static_cast<unsigned>(plan.max_target) + 1, ~0U,
              CLOSE_RANGE_CLOEXEC);
  if (plan.cwd && chdir(plan.cwd) != 0) Fail(report);
  execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  Fail(report);
}

// Forks every child from one thread that lives as long as the process:
// PR_SET_PDEATHSIG fires when the forking thread ends, so a child forked by
// a short-lived thread would be killed with it.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();  // never destroyed: its thread runs on
    return *s;
  }

  // Runs `fork_exec` on the spawner thread; its result.
  Result<pid_t> Run(const std::function<Result<pid_t>()>& fork_exec) {
    Job job{&fork_exec, {}};
    std::future<Result<pid_t>> done = job.done.get_future();
    {
      std::lock_guard<std::mutex> l(mu_);
      jobs_.push_back(&job);
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  struct Job {
    const std::function<Result<pid_t>()>* fork_exec;
    std::promise<Result<pid_t>> done;
  };

  Spawner() { std::thread([this] { Loop(); }).detach(); }

  void Loop() {
    // Signals are for the other threads; a child starts with all of them
    // blocked until it has reset their handling.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      Job* job;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
      }
      job->done.set_value((*job->fork_exec)());
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
};

// Forks and execs `plan`, waiting for the exec's outcome.
Result<pid_t> ForkExec(ExecPlan& plan) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Status::Error(Errno("pipe", errno));
  plan.report = report[1];
  plan.parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) ExecChild(plan);
  const int fork_errno = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return Status::Error(Errno("fork " + plan.child->argv[0], fork_errno));
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == sizeof exec_errno) {
    waitpid(pid, nullptr, 0);
    return Status::Error(Errno("starting " + plan.child->argv[0], exec_errno));
  }
  return pid;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(ChildLaunch launch) {
  if (launch.argv.empty()) return Status::Error("starting a child: no command");
  ExecPlan plan;
  plan.child = &launch;
  for (std::string& a : launch.argv) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (std::string& e : launch.env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  if (!launch.cwd.empty()) plan.cwd = launch.cwd.c_str();
  if (launch.fds.size() > 64) return Status::Error("starting a child: too many descriptors");
  plan.devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (plan.devnull < 0) return Status::Error(Errno("open /dev/null", errno));
  for (int std_fd : {0, 1, 2}) {
    if (!launch.fds.count(std_fd)) plan.fds.emplace_back(std_fd, plan.devnull);
  }
  for (const auto& [target, ours] : launch.fds) {
    plan.fds.emplace_back(target, ours == kDevNull ? plan.devnull : ours);
    plan.max_target = std::max(plan.max_target, target);
  }
  if (launch.private_network) {
    Result<PrivateNetwork*> net = PrivateNetwork::Get();
    if (!net.ok()) {
      close(plan.devnull);
      return net.status;
    }
    plan.user_ns = net.value->user_ns();
    plan.net_ns = net.value->net_ns();
  }
  ChildRegistry& registry = ChildRegistry::Get();  // the hook precedes any child
  const std::function<Result<pid_t>()> fork_exec = [&plan] { return ForkExec(plan); };
  Result<pid_t> pid = Spawner::Get().Run(fork_exec);
  close(plan.devnull);
  if (!pid.ok()) return pid.status;
  std::unique_ptr<ChildProcess> child(new ChildProcess(std::move(launch), pid.value));
  registry.Add(child.get());
  return child;
}

ChildProcess::~ChildProcess() { Stop(); }

void ChildProcess::SetEnding(Ending ending) { ending_ = std::move(ending); }

std::optional<int> ChildProcess::Poll() {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
  } else if (r < 0 && errno == ECHILD) {
    status_ = 0;  // reaped elsewhere (an orphan sweep): gone all the same
  }
  return status_;
}

std::optional<int> ChildProcess::WaitFor(
    std::chrono::milliseconds timeout,
    const std::function<void(int max_ms)>& idle) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Poll()) return status_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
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
  if (!Poll() && pid_ > 0) kill(pid_, sig);
}

void ChildProcess::Terminate(std::chrono::milliseconds grace) {
  if (Poll()) return;
  kill(pid_, SIGTERM);
  if (WaitFor(grace)) return;
  kill(pid_, SIGKILL);
  int st = 0;
  if (waitpid(pid_, &st, 0) == pid_) status_ = st;
  else status_ = 0;
}

void ChildProcess::Stop() {
  std::lock_guard<std::recursive_mutex> ending(ChildRegistry::Get().ending_mu);
  if (stopped_) return;
  stopped_ = true;
  if (ending_) ending_(*this);
  Terminate(launch_.term_grace);
  ChildRegistry::Get().Remove(this);
}

std::string ChildProcess::DescribeExit() {
  std::optional<int> st = Poll();
  if (!st) return "";
  if (WIFEXITED(*st)) return "exited with status " + std::to_string(WEXITSTATUS(*st));
  if (WIFSIGNALED(*st)) return "killed by signal " + std::to_string(WTERMSIG(*st));
  return "exited";
}

void AdoptOrphans() {
  ChildRegistry& registry = ChildRegistry::Get();
  std::lock_guard<std::mutex> l(registry.mu);
  if (registry.adopt_orphans) return;
  registry.adopt_orphans = true;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

namespace {

// The live descendants of this process, as the process table tells: an
// orphan's own children are counted before they come to us.
std::vector<pid_t> LiveDescendants() {
  std::vector<pid_t> out;
  const pid_t self = getpid();
  for (const ProcessInfo& p : Descendants(self, ListProcesses(/*with_cmdline=*/false))) {
    if (p.state != 'Z') out.push_back(p.pid);
  }
  return out;
}

void ReapAny() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Ends what is still running once the registered children are gone:
// browsers whose driver died (Playwright starts Firefox in a group of its
// own, so it outlives a killed driver) and their groups.
void EndOrphans() {
  ReapAny();
  std::set<pid_t> signalled;
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < deadline) {
    ReapAny();
    const std::vector<pid_t> left = LiveDescendants();
    if (left.empty()) return;
    // Newcomers too: the children of an orphan that just died come here.
    for (pid_t p : left) {
      if (!signalled.insert(p).second) continue;
      kill(p, SIGTERM);
      if (getpgid(p) == p) kill(-p, SIGTERM);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (pid_t p : LiveDescendants()) {
    if (getpgid(p) == p) kill(-p, SIGKILL);
    kill(p, SIGKILL);
  }
  ReapAny();
}

}  // namespace

Clock::time_point ChildRegistry::BeginStage(ExitStage stage) {
  const std::vector<ChildProcess*> children = InStage(stage);
  // The default endings run side by side: SIGTERM to all of them first,
  // then one grace period for them all.
  std::chrono::milliseconds grace(0);
  for (ChildProcess* c : children) {
    if (!c->ending_ && !c->stopped_) {
      c->Signal(SIGTERM);
      grace = std::max(grace, c->launch_.term_grace);
    }
  }
  const auto deadline = Clock::now() + grace;
  for (ChildProcess* c : children) {
    if (c->ending_) c->Stop();
  }
  return deadline;
}

void ChildRegistry::FinishStage(ExitStage stage, Clock::time_point deadline) {
  for (ChildProcess* c : InStage(stage)) {
    c->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - Clock::now(), Clock::duration::zero())));
    c->Stop();
  }
}

void EndAllChildren() {
  ChildRegistry& registry = ChildRegistry::Get();
  std::lock_guard<std::recursive_mutex> ending(registry.ending_mu);
  base::MarkPhase("exit_path");
  for (ChildProcess* c : registry.InStage(ExitStage::kNetwork)) c->Signal(SIGKILL);
  // The WebKit side ends on its SIGTERM while the Playwright drivers'
  // trees are killed and waited for: the two engines' endings overlap.
  const Clock::time_point webdriver = registry.BeginStage(ExitStage::kWebDriver);
  registry.FinishStage(ExitStage::kPlaywrightDriver,
                       registry.BeginStage(ExitStage::kPlaywrightDriver));
  base::MarkPhase("exit_driver_done");
  registry.FinishStage(ExitStage::kWebDriver, webdriver);
  base::MarkPhase("exit_webdriver_done");
  for (ExitStage stage : {ExitStage::kOther, ExitStage::kNetwork}) {
    registry.FinishStage(stage, registry.BeginStage(stage));
    base::MarkPhase(stage == ExitStage::kOther ? "exit_other_done" : "exit_network_done");
  }
  bool orphans;
  {
    std::lock_guard<std::mutex> l(registry.mu);
    orphans = registry.adopt_orphans;
  }
  if (orphans) EndOrphans();
  base::MarkPhase("exit_orphans_done");
}

}  // namespace browser
