#include "browser/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "proc/environment.h"
#include "proc/find.h"
#include "proc/output.h"

namespace browser {
namespace {

using Clock = std::chrono::steady_clock;
using base::Result;
using base::Status;

// The range the display numbers are drawn from: above those a desktop's
// servers take, within the 16 bits X clients have always allowed.
constexpr uint32_t kFirstDisplay = 1000;
constexpr uint32_t kDisplays = 60000;

std::string Errno(const std::string& what) { return base::ErrnoError(what).message(); }

// Appends one Xauthority field: a 16-bit big-endian length and the bytes.
void AppendAuthField(std::string& out, std::string_view data) {
  out.push_back(static_cast<char>((data.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(data.size() & 0xff));
  out.append(data);
}


// Reads the display number that Xvfb writes to `fd` once it accepts clients.
Result<int> ReadDisplayNumber(int fd, proc::ChildProcess& xvfb,
                              std::chrono::milliseconds timeout) {
  Result<std::string> got = proc::ReadReadyLine(fd, timeout);
  if (got.status.Is(Status::Kind::kTimeout)) {
    return Status::Error("Xvfb did not report its display in time", Status::Kind::kTimeout);
  }
  if (got.status.Is(Status::Kind::kClosed)) {
    std::string how;
    // The pipe ends as Xvfb exits: give the exit a moment to show.
    if (std::optional<int> st = xvfb.WaitFor(std::chrono::milliseconds(500));
        st && WIFEXITED(*st)) {
      how = " (exit status " + std::to_string(WEXITSTATUS(*st)) + ")";
    }
    return Status::Error("Xvfb exited before its display was ready" + how);
  }
  if (!got.ok()) return got.status;
  char* end = nullptr;
  const long number = std::strtol(got.value.c_str(), &end, 10);
  if (end == got.value.c_str() || number < 0) {
    return Status::Error("Xvfb reported no display number: " + got.value);
  }
  return static_cast<int>(number);
}

// The last non-empty line of what was written to the file `fd`, at most
// 200 bytes of it.
std::string LastLine(int fd) {
  std::string text = proc::ReadWritten(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const size_t nl = text.rfind('\n');
  return text.substr(nl == std::string::npos ? 0 : nl + 1, 200);
}

}  // namespace

proc::ChildLaunch WebKitSideChild(std::vector<std::string> argv, std::vector<std::string> env) {
  proc::ChildLaunch launch;
  launch.argv = std::move(argv);
  launch.env = std::move(env);
  launch.own_process_group = true;
  launch.term_grace = std::chrono::seconds(2);
  launch.fds = {{0, proc::kDevNull}, {1, STDERR_FILENO}, {2, STDERR_FILENO}};
  return launch;
}

XDisplay::XDisplay(std::shared_ptr<proc::ChildProcess> xvfb, int number, int auth_fd,
                   const std::string& auth_path, const std::vector<std::string>& env)
    : xvfb_(std::move(xvfb)), auth_fd_(auth_fd), auth_path_(auth_path) {
  std::string display = std::to_string(number);
  display.insert(display.begin(), ':');
  env_ = proc::ChangeEnvironment(env,
                           {{"DISPLAY", display},
                            {"XAUTHORITY", auth_path},
                            {"WAYLAND_DISPLAY", std::nullopt},
                            // never a desktop's Wayland session
                            {"GDK_BACKEND", "x11"}});
}

XDisplay::~XDisplay() {
  xvfb_->Stop();
  close(auth_fd_);
  unlink(auth_path_.c_str());
}

Result<std::shared_ptr<XDisplay>> XDisplay::Start(BrowserSide& side) {
  Result<std::string> xvfb = side.Find("Xvfb");
  if (!xvfb.ok()) return xvfb.status;
  // Only what the X server and its clients need, and a home of their own.
  const std::vector<std::string> env = side.ChildEnvironment();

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
  // In the run directory (private to this user, and gone with the run): a
  // file of this process's own under /proc would be closed to its children
  // once this process is not dumpable (see the crawler's main).
  std::string auth_path = side.run_directory().path() + "/Xauthority-XXXXXX";
  const int auth_fd = mkostemp(auth_path.data(), O_CLOEXEC);
  if (auth_fd < 0) return Status::Error(Errno("making the X cookie's file"));
  auto fail = [auth_fd, auth_path](Status s) {
    close(auth_fd);
    unlink(auth_path.c_str());
    return s;
  };
  if (write(auth_fd, auth.data(), auth.size()) !=
      static_cast<ssize_t>(auth.size())) {
    return fail(Status::Error(Errno("writing the X cookie")));
  }

  // The display number is drawn at random, not the first free one that
  // -displayfd alone would take: on a private network every X server finds
  // :0 free, and all of them would then compile their keymaps into the one
  // file named after the display (server-0.xkm, in /tmp or /var/lib/xkb),
  // where one server's keymap is swapped or removed under another, which
  // then fails with "Failed to activate virtual core keyboard". A number another
  // server holds makes this one exit at start (status 1); a later start
  // then draws another.
  //
  // It listens on the abstract socket alone (X clients on Linux try it
  // first), which lives in the side's network namespace and goes with it.
  // A socket file in /tmp/.X11-unix outlives a server that is killed with
  // its namespace, piling up over the years, and one another user left
  // there is one this server cannot remove, so it fails to start on it.
  Result<std::shared_ptr<proc::ChildProcess>> child;
  Result<int> number;
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint32_t draw = 0;
    if (getrandom(&draw, sizeof draw, 0) != sizeof draw) {
      return fail(Status::Error(Errno("getrandom")));
    }
    std::string display = std::to_string(kFirstDisplay + draw % kDisplays);
    display.insert(display.begin(), ':');
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(Status::Error(Errno("pipe")));
    // Its start-up chatter is of no use to anyone, but its last words
    // say why it could not start.
    const int log_fd = memfd_create("xvfb-log", MFD_CLOEXEC);
    proc::ChildLaunch launch =
        WebKitSideChild({xvfb.value, display, "-displayfd", "3", "-screen", "0", "412x915x24",
                         "-nolisten", "tcp", "-nolisten", "unix", "-auth", auth_path},
                        env);
    launch.fds = {{1, proc::kDevNull}, {2, log_fd >= 0 ? log_fd : proc::kDevNull}, {3, fds[1]}};
    child = side.Start(std::move(launch));
    close(fds[1]);
    if (!child.ok()) {
      close(fds[0]);
      if (log_fd >= 0) close(log_fd);
      return fail(child.status);
    }
    number = ReadDisplayNumber(fds[0], *child.value, std::chrono::seconds(15));
    close(fds[0]);
    // A server that closed the pipe is on its way out, but under load
    // it may take a while to be seen gone.
    const bool exited = !number.ok() && !number.status.Is(Status::Kind::kTimeout) &&
                        child.value->WaitFor(std::chrono::seconds(2)).has_value();
    if (!number.ok()) {
      child.value->Stop();
      const std::string last = log_fd >= 0 ? LastLine(log_fd) : "";
      if (!last.empty()) {
        number.status = Status::Error(number.status.message() + ": " + last, number.status.kind());
      }
    }
    if (log_fd >= 0) close(log_fd);
    if (number.ok() || !exited) break;
  }
  if (!number.ok()) return fail(number.status);
  return std::shared_ptr<XDisplay>(
      new XDisplay(std::move(child.value), number.value, auth_fd, auth_path, env));
}

}  // namespace browser
