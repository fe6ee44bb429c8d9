#include "sandbox/pasta.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "base/fd.h"
#include "proc/output.h"

namespace sandbox {
namespace {

using base::Result;
using base::Status;

// What pasta wrote to its log (a memfd), without its chatter about a
// system logger it cannot reach.
std::string LogText(int memfd) {
  const std::string all = proc::ReadWritten(memfd);
  std::istringstream lines(all);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.find("syslog") != std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

// Waits until pasta has written its pid file (a pipe): it does so once the
// namespace's interface, addresses, routes and forwarded ports are in place.
Status AwaitPasta(int pid_pipe, proc::ChildProcess& pasta, int log_fd) {
  Result<std::string> pid = proc::ReadReadyLine(pid_pipe, std::chrono::seconds(15));
  if (pid.status.Is(Status::Kind::kTimeout)) {
    return Status::Error("pasta did not set up the network in time", Status::Kind::kTimeout);
  }
  if (pid.status.Is(Status::Kind::kClosed)) {
    // Pasta closed the pipe without a pid: it failed and is exiting.
    pasta.WaitFor(std::chrono::seconds(2));
    std::string why = LogText(log_fd);
    if (why.empty()) why = pasta.DescribeExit();
    return Status::Error("pasta: " + why);
  }
  return pid.status;
}

}  // namespace

int MakePastaDevice() {
  const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return errno;
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, kPastaDevice, sizeof kPastaDevice);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  const int err = ioctl(tun, TUNSETIFF, &ifr) != 0 || ioctl(tun, TUNSETPERSIST, 1) != 0
                      ? kTunOpened | errno
                      : 0;
  close(tun);
  return err;
}

Result<std::unique_ptr<proc::ChildProcess>> StartPasta(const PastaLaunch& p) {
  const std::string uid = std::to_string(geteuid());
  const std::string gid = std::to_string(getegid());

  // Pasta reports readiness through its pid file (a pipe here) and its
  // failures through its log (a memfd, gone with this process).
  int pid_pipe[2];
  if (pipe2(pid_pipe, O_CLOEXEC) != 0) return base::ErrnoError("pipe");
  base::UniqueFd pid_read(pid_pipe[0]), pid_write(pid_pipe[1]);
  base::UniqueFd log(memfd_create("pasta-log", MFD_CLOEXEC));
  if (!log) return base::ErrnoError("memfd_create");
  proc::ChildLaunch launch;
  launch.argv = {p.path, "--foreground", "--quiet", "--config-net", "--ns-ifname", p.device,
                 // Nothing is forwarded either way, and the gateway address
                 // is the gateway's, not this machine's loopback: the one way
                 // to this machine is the local relay's.
                 "--tcp-ports", "none", "--udp-ports", "none",
                 "--tcp-ns", "none", "--udp-ns", "none", "--no-map-gw",
                 "--pid", "/proc/self/fd/3", "--log-file", "/proc/self/fd/4",
                 // Our own user (pasta would turn root into nobody, who may not
                 // enter a namespace of root's).
                 "--runas", uid + ":" + gid,
                 // The namespaces by the descriptors the keeper handed over
                 // (5 and 6 below): the keeper is not dumpable, so its /proc
                 // entries are closed to pasta.
                 "--userns", "/proc/self/fd/5", "--netns", "/proc/self/fd/6"};
  launch.env = p.env;
  launch.fds = {{3, pid_write.get()}, {4, log.get()}, {5, p.user_ns}, {6, p.net_ns}};
  launch.death_signal = SIGKILL;
  // It keeps no state worth a clean exit.
  launch.term_grace = std::chrono::milliseconds(0);
  Result<std::unique_ptr<proc::ChildProcess>> pasta = proc::ChildProcess::Start(launch);
  pid_write.reset();
  if (!pasta.ok()) return pasta.status;
  if (Status ready = AwaitPasta(pid_read.get(), *pasta.value, log.get()); !ready.ok()) {
    pasta.value->Stop();
    return ready;
  }
  return pasta;
}

}  // namespace sandbox
