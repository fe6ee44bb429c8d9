#include "browser/x_display.h"
#include "browser/rundir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace browser {
namespace {

using Clock = std::chrono::steady_clock;
using base::Result;
using base::Status;

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Appends one Xauthority field: a 16-bit big-endian length and the bytes.
void AppendAuthField(std::string& out, std::string_view data) {
  out.push_back(static_cast<char>((data.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(data.size() & 0xff));
  out.append(data);
}


// Reads the display number that Xvfb writes to `fd` once it accepts clients.
Result<int> ReadDisplayNumber(int fd, ChildProcess& xvfb,
                              std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = Clock::now() + timeout;
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      return Status::Error("Xvfb did not report its display in time",
                           Status::Kind::kTimeout);
    }
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Status::Error(Errno("poll"));
    if (r == 0) continue;
    char buf[32];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string how;
      if (std::optional<int> st = xvfb.Poll(); st && WIFEXITED(*st)) {
        how = " (exit status " + std::to_string(WEXITSTATUS(*st)) + ")";
      }
      return Status::Error("Xvfb exited before its display was ready" + how);
    }
    got.append(buf, static_cast<size_t>(n));
  }
  char* end = nullptr;
  const long number = std::strtol(got.c_str(), &end, 10);
  if (end == got.c_str() || number < 0) {
    return Status::Error("Xvfb reported no display number: " + got);
  }
  return static_cast<int>(number);
}

}  // namespace

ChildLaunch WebKitSideChild(std::vector<std::string> argv, std::vector<std::string> env) {
  ChildLaunch launch;
  launch.argv = std::move(argv);
  launch.env = std::move(env);
  launch.own_process_group = true;
  launch.death_signal = SIGTERM;
  launch.exit_stage = ExitStage::kWebDriver;
  launch.term_grace = std::chrono::seconds(2);
  launch.fds = {{0, kDevNull}, {1, STDERR_FILENO}, {2, STDERR_FILENO}};
  // Nothing it listens on (WebDriver, MiniBrowser's inspector) is reachable
  // from outside.
  launch.private_network = true;
  return launch;
}

XDisplay::XDisplay(std::unique_ptr<ChildProcess> xvfb, int number, int auth_fd,
                   const std::string& auth_path, const std::vector<std::string>& env)
    : xvfb_(std::move(xvfb)), auth_fd_(auth_fd) {
  std::string display = std::to_string(number);
  display.insert(display.begin(), ':');
  env_ = ChangeEnvironment(env,
                           {{"DISPLAY", display},
                            {"XAUTHORITY", auth_path},
                            {"WAYLAND_DISPLAY", std::nullopt},
                            // never a desktop's Wayland session
                            {"GDK_BACKEND", "x11"}});
}

XDisplay::~XDisplay() {
  xvfb_->Stop();
  close(auth_fd_);
}

Result<std::shared_ptr<XDisplay>> XDisplay::Start() {
  Result<std::string> xvfb = FindExecutable("Xvfb");
  if (!xvfb.ok()) return xvfb.status;
  // Only what the X server and its clients need, and a home of their own.
  Result<std::vector<std::string>> env = BrowserEnvironment();
  if (!env.ok()) return env.status;

  // One entry for any address and any display number.
  unsigned char cookie[16];
  if (getrandom(cookie, sizeof cookie, 0) != sizeof cookie) {
    return Status::Error(Errno("getrandom"));
  }
  std::string auth = "\xff\xff";  // FamilyWild
  AppendAuthField(auth, "");
  AppendAuthField(auth, "");
  AppendAuthField(auth, "MIT-MAGIC-COOKIE-1");
  AppendAuthField(auth, std::string_view(reinterpret_cast<char*>(cookie),
                                         sizeof cookie));
  const int auth_fd = memfd_create("Xauthority", MFD_CLOEXEC);
  if (auth_fd < 0) return Status::Error(Errno("memfd_create"));
  auto fail = [auth_fd](Status s) {
    close(auth_fd);
    return s;
  };
  if (write(auth_fd, auth.data(), auth.size()) !=
      static_cast<ssize_t>(auth.size())) {
    return fail(Status::Error(Errno("writing the X cookie")));
  }
  const std::string auth_path = "/proc/" + std::to_string(getpid()) + "/fd/" +
                                std::to_string(auth_fd);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(Status::Error(Errno("pipe")));
  ChildLaunch launch = WebKitSideChild({xvfb.value, "-displayfd", "3", "-screen", "0",
                                "412x915x24", "-nolisten", "tcp", "-auth",
                                auth_path},
                               env.value);
  // Its start-up chatter is of no use to anyone.
  launch.fds = {{1, kDevNull}, {2, kDevNull}, {3, fds[1]}};
  Result<std::unique_ptr<ChildProcess>> child = ChildProcess::Start(std::move(launch));
  close(fds[1]);
  if (!child.ok()) {
    close(fds[0]);
    return fail(child.status);
  }
  Result<int> number =
      ReadDisplayNumber(fds[0], *child.value, std::chrono::seconds(15));
  close(fds[0]);
  if (!number.ok()) {
    child.value->Stop();
    return fail(number.status);
  }
  return std::shared_ptr<XDisplay>(
      new XDisplay(std::move(child.value), number.value, auth_fd, auth_path,
                   env.value));
}

}  // namespace browser
