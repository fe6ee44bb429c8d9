#include "base/env.h"
#include "browser/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace browser {
namespace {

using Clock = Transport::Clock;

// Frames larger than this mean the stream is out of step.
constexpr uint32_t kMaxFrame = 256u << 20;

// How long Shutdown waits for the driver to close its browsers on
// end-of-file, and then once more after SIGTERM.
constexpr auto kExitGrace = std::chrono::seconds(10);

// Live drivers, shut down by the atexit hook. Never freed: the hook may run
// after static destructors of other translation units.
struct Registry {
  std::mutex mu;
  std::set<Transport*> live;
};

void ShutdownAll();
void ReapOrphans();

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    // A browser whose driver died (Playwright starts Firefox in a group of
    // its own, so it outlives a killed driver) comes to us instead of init,
    // and ReapOrphans ends it. Registered first, so it runs last.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::atexit(ReapOrphans);
    std::atexit(ShutdownAll);
    return reg;
  }();
  return *r;
}

// The live children of this process, as /proc tells.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  const pid_t self = getpid();
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) continue;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // pid (comm) state ppid ...: comm may hold blanks, so read after ')'.
    const char* rp = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0;
    if (rp && std::sscanf(rp + 1, " %c %d", &state, &ppid) == 2 && ppid == self) {
      out.push_back(pid);
    }
  }
  closedir(d);
  return out;
}

// Ends whatever of ours is still running once the driver and the WebKit
// side have shut down: orphaned browsers that came to us, and their
// groups. SIGTERM first, SIGKILL to what is left after a grace period.
void ReapOrphans() {
  std::vector<pid_t> left = Children();
  if (left.empty()) return;
  for (pid_t p : left) {
    kill(p, SIGTERM);
    if (getpgid(p) == p) kill(-p, SIGTERM);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < deadline) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (Children().empty()) return;
    usleep(50 * 1000);
  }
  for (pid_t p : Children()) {
    if (getpgid(p) == p) kill(-p, SIGKILL);
    kill(p, SIGKILL);
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void ShutdownAll() {
  std::set<Transport*> live;
  {
    std::lock_guard<std::mutex> lock(registry().mu);
    live = registry().live;
  }
  for (Transport* t : live) t->Shutdown();
}


bool IsExecutable(const std::string& path) {
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return IsExecutable(name) ? name : "";
  std::string path = base::Env("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate =
        end == start ? std::string(".") : path.substr(start, end - start);
    candidate += '/';
    candidate += name;
    if (IsExecutable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

namespace {

int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

// Waits up to `grace` for `pid` to exit, draining `fd` meanwhile so the
// child never blocks writing to us. True once the child is reaped.
// Closes `fd` (and sets it to -1) at its end-of-file.
bool DrainUntilExit(pid_t pid, int& fd, std::chrono::milliseconds grace) {
  const auto deadline = Clock::now() + grace;
  char scratch[16384];
  for (;;) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    if (fd >= 0) {
      pollfd p = {fd, POLLIN, 0};
      int n = poll(&p, 1, std::min(100, MillisUntil(deadline)));
      if (n > 0) {
        ssize_t got = read(fd, scratch, sizeof scratch);
        if (got == 0) {
          close(fd);
          fd = -1;  // the waitpid polling goes on alone
        }
      }
    } else {
      usleep(50 * 1000);
    }
  }
}

std::string DescribeExit(pid_t pid) {
  // The output closes a moment before the process is gone.
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    usleep(10 * 1000);
  }
  if (r != pid) return "playwright driver closed its output";
  if (WIFEXITED(status)) {
    return "playwright driver exited with status " +
           std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "playwright driver killed by signal " +
           std::to_string(WTERMSIG(status));
  }
  return "playwright driver exited";
}

// Installed, the program is <prefix>/bin/crawler and the driver package is
// in <prefix>/lib/rate-crawler; the build tree mirrors that layout with
// links, so no path of the machine that built it is compiled in.
std::string DefaultDriverRoot() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (exe.parent_path().parent_path() / "lib" / "rate-crawler").string();
}

}  // namespace

base::Result<std::vector<std::string>> DriverCommand(
    const Transport::Options& options) {
  std::string root = options.driver_root;
  if (root.empty()) root = base::Env("PLAYWRIGHT_DRIVER_PATH");
  if (root.empty()) root = DefaultDriverRoot();
  const std::string cli = root + "/node_modules/playwright-core/cli.js";
  if (access(cli.c_str(), R_OK) != 0) {
    return base::Status::Error("playwright driver not found: " + cli +
                               " (run npm ci, or set PLAYWRIGHT_DRIVER_PATH)");
  }
  std::string node = options.node;
  if (node.empty()) node = base::Env("NODE");
  if (node.empty()) node = "node";
  const std::string resolved = FindOnPath(node);
  if (resolved.empty()) {
    return base::Status::Error("node not found: " + node +
                               " (install Node.js, or set NODE)");
  }
  return std::vector<std::string>{resolved, cli, "run-driver"};
}

base::Result<std::unique_ptr<Transport>> Transport::Start(
    const Options& options) {
  base::Result<std::vector<std::string>> cmd = DriverCommand(options);
  if (!cmd.ok()) return cmd.status;

  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv;
  for (std::string& a : cmd.value) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2], report[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    return base::Status::Error(std::string("pipe: ") + strerror(errno));
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]), close(in[1]);
    return base::Status::Error(std::string("pipe: ") + strerror(e));
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return base::Status::Error(std::string("pipe: ") + strerror(e));
  }
  const int devnull = options.verbose ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  registry();  // the exit hook is in place before there is a child

  const pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1], report[0], report[1], devnull}) {
      if (fd >= 0) close(fd);
    }
    return base::Status::Error(std::string("fork: ") + strerror(e));
  }
  if (pid == 0) {
    // SIGTERM, not SIGKILL: the driver must get to close its browsers.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    // Our handlers and mask must not leak into the driver: it and its
    // browsers rely on default handling (exec keeps ignored signals and
    // the mask).
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A group of its own: a terminal's Ctrl-C or hang-up aimed at ours
    // must not reach the driver, which follows us through its pipe instead.
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (devnull >= 0) dup2(devnull, 2);
    // Nothing else of ours reaches the driver (a pipe end it held would
    // hide the end-of-file another child of ours relies on), save the
    // close-on-exec pipe that reports a failed exec.
    int rep = fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    if (rep > 3) close_range(3, rep - 1, 0);
    close_range(rep + 1, ~0U, 0);
    execve(argv[0], argv.data(), environ);
    int e = errno;
    ssize_t ignored = write(rep, &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(report[1]);
  if (devnull >= 0) close(devnull);

  int exec_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == sizeof exec_errno) {
    close(in[1]);
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return base::Status::Error("starting " + cmd.value[0] + ": " +
                               strerror(exec_errno));
  }

  std::unique_ptr<Transport> t(new Transport);
  t->pid_ = pid;
  t->in_fd_ = in[1];
  t->out_fd_ = out[0];
  {
    std::lock_guard<std::mutex> lock(registry().mu);
    registry().live.insert(t.get());
  }
  return t;
}

Transport::~Transport() {
  Shutdown();
  std::lock_guard<std::mutex> lock(registry().mu);
  registry().live.erase(this);
}

base::Status Transport::Send(std::string_view message) {
  if (!closed_.ok()) return closed_;
  if (in_fd_ < 0) return base::Status::Error("playwright driver stopped", base::Status::Kind::kClosed);
  std::string frame(4 + message.size(), '\0');
  const uint32_t len = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((len >> (8 * i)) & 0xff);
  std::memcpy(frame.data() + 4, message.data(), message.size());

  // A write to a dead driver must fail with EPIPE, not kill us with
  // SIGPIPE: block it for this thread and swallow one we caused.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);

  size_t off = 0;
  int err = 0;
  while (off < frame.size()) {
    ssize_t w = write(in_fd_, frame.data() + off, frame.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<size_t>(w);
  }
  if (err == EPIPE && !was_pending) {
    const timespec zero = {0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

  if (err == EPIPE) {
    closed_ = base::Status::Error(DescribeExit(pid_), base::Status::Kind::kClosed);
    return closed_;
  }
  if (err != 0) {
    return base::Status::Error(std::string("writing to playwright driver: ") +
                               strerror(err));
  }
  return base::Status();
}

base::Result<std::string> Transport::Receive(Clock::time_point deadline) {
  for (;;) {
    if (buffer_.size() >= 4) {
      uint32_t len = 0;
      for (int i = 0; i < 4; ++i) {
        len |= static_cast<uint32_t>(static_cast<unsigned char>(buffer_[i])) << (8 * i);
      }
      if (len > kMaxFrame) {
        closed_ = base::Status::Error("playwright driver sent a malformed frame",
                                      base::Status::Kind::kClosed);
        return closed_;
      }
      if (buffer_.size() >= 4 + static_cast<size_t>(len)) {
        std::string msg = buffer_.substr(4, len);
        buffer_.erase(0, 4 + static_cast<size_t>(len));
        return msg;
      }
    }
    if (!closed_.ok()) return closed_;
    if (out_fd_ < 0) {
      return base::Status::Error("playwright driver stopped", base::Status::Kind::kClosed);
    }
    pollfd p = {out_fd_, POLLIN, 0};
    int n = poll(&p, 1, MillisUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Status::Error(std::string("poll: ") + strerror(errno));
    }
    if (n == 0) {
      return base::Status::Error("no answer from playwright driver in time",
                                 base::Status::Kind::kTimeout);
    }
    char chunk[65536];
    ssize_t got = read(out_fd_, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      closed_ = base::Status::Error(std::string("reading from playwright driver: ") +
                                        strerror(errno),
                                    base::Status::Kind::kClosed);
      continue;
    }
    if (got == 0) {
      closed_ = base::Status::Error(DescribeExit(pid_), base::Status::Kind::kClosed);
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

void Transport::Shutdown() {
  if (pid_ < 0) return;
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  if (!DrainUntilExit(pid_, out_fd_, kExitGrace)) {
    kill(pid_, SIGTERM);
    DrainUntilExit(pid_, out_fd_, kExitGrace);
  }
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  if (closed_.ok()) {
    closed_ = base::Status::Error("playwright driver stopped", base::Status::Kind::kClosed);
  }
  pid_ = -1;
}

}  // namespace browser
