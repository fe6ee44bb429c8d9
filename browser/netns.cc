#include "browser/netns.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "browser/process.h"
#include "browser/rundir.h"

namespace browser {
namespace {

using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;

std::string Errno(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// What the keeper is asked for: socket(2)'s arguments. It answers with an
// errno (0 for success) and, on success, the socket.
struct Request {
  int domain, type, protocol;
};

// Sends `err` and, when `fd` >= 0, `fd` with it. Async-signal-safe.
bool SendAnswer(int sock, int err, int fd) {
  iovec iov = {&err, sizeof err};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  return sendmsg(sock, &msg, MSG_NOSIGNAL) == sizeof err;
}

// Receives an answer: the errno, and the descriptor sent with it (or -1).
// False when the keeper is gone.
bool ReceiveAnswer(int sock, int* err, int* fd) {
  *fd = -1;
  iovec iov = {err, sizeof *err};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n != sizeof *err) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      std::memcpy(fd, CMSG_DATA(c), sizeof *fd);
    }
  }
  return true;
}

bool WriteFile(const char* path, const char* data) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t len = std::strlen(data);
  const bool ok = write(fd, data, len) == static_cast<ssize_t>(len);
  close(fd);
  return ok;
}

// The network device pasta serves, made by the keeper beforehand.
constexpr char kDevice[] = "tap0";
// The one pasta makes itself, when it cannot take kDevice.
constexpr char kOwnDevice[] = "tap1";

// Makes kDevice in the keeper's network namespace, persistent: a device
// that pasta made itself is torn down as pasta exits, which holds its exit
// up by tens of milliseconds (the kernel's teardown of a network device);
// this one goes with the namespace instead, after everyone has left it.
// Returns the errno (0 when made). Async-signal-safe.
int MakeDevice() {
  const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return errno;
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, kDevice, sizeof kDevice);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  const int err = ioctl(tun, TUNSETIFF, &ifr) != 0 || ioctl(tun, TUNSETPERSIST, 1) != 0 ? errno : 0;
  close(tun);
  return err;
}

// The keeper, in the child after fork: async-signal-safe calls only. Makes
// the namespaces, maps our own user and group to themselves in there (so
// the children keep their identity and, unless root, no privilege), makes
// pasta's device, says so, then makes sockets on request until this
// process goes.
[[noreturn]] void Keep(int sock, const char* uid_map, const char* gid_map,
                       char* env_start, char* env_end) {
  // The keeper is not executed, so /proc/PID/environ would show this
  // process's settings (the store, the bus password): blank them here.
  if (env_start && env_end > env_start) {
    std::memset(env_start, 0, static_cast<size_t>(env_end - env_start));
  }
  prctl(PR_SET_NAME, "netns-keeper");  // for ps
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing else of ours is held here (a pipe end kept open would hide an
  // end-of-file another child relies on).
  if (sock > 0) close_range(0, static_cast<unsigned>(sock) - 1, 0);
  close_range(static_cast<unsigned>(sock) + 1, ~0U, 0);

  // A process that is not dumpable (the crawler makes itself so, and a
  // fork stays so) may not write its own maps; the keeper is dumpable only
  // while it makes them, and hands the namespaces over itself, since the
  // crawler could not open them under /proc then.
  prctl(PR_SET_DUMPABLE, 1);
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 ||
      !WriteFile("/proc/self/setgroups", "deny") ||
      !WriteFile("/proc/self/uid_map", uid_map) ||
      !WriteFile("/proc/self/gid_map", gid_map)) {
    SendAnswer(sock, errno ? errno : EPERM, -1);
    _exit(1);
  }
  prctl(PR_SET_DUMPABLE, 0);
  for (const char* ns : {"/proc/self/ns/user", "/proc/self/ns/net"}) {
    const int fd = open(ns, O_RDONLY | O_CLOEXEC);
    if (!SendAnswer(sock, fd < 0 ? errno : 0, fd)) _exit(1);
    if (fd < 0) _exit(1);
    close(fd);
  }
  if (!SendAnswer(sock, MakeDevice(), -1)) _exit(1);
  for (;;) {
    Request r;
    const ssize_t n = recv(sock, &r, sizeof r, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof r) _exit(0);  // this process is gone
    const int fd = socket(r.domain, r.type, r.protocol);
    const int err = fd < 0 ? errno : 0;
    SendAnswer(sock, err, fd);
    if (fd >= 0) close(fd);
  }
}

// Where this process's initial environment lies in memory, as
// /proc/self/environ reads it (fields 50 and 51 of /proc/self/stat).
std::pair<char*, char*> EnvironmentArea() {
  std::ifstream f("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(f)), {});
  const size_t rp = stat.rfind(')');
  if (rp == std::string::npos) return {nullptr, nullptr};
  std::istringstream rest(stat.substr(rp + 2));
  std::vector<std::string> fields;  // from field 3 on
  for (std::string w; rest >> w;) fields.push_back(w);
  if (fields.size() < 49) return {nullptr, nullptr};
  return {reinterpret_cast<char*>(std::stoull(fields[47])),
          reinterpret_cast<char*>(std::stoull(fields[48]))};
}

// Reads what pasta wrote to its log (a memfd), without its chatter about a
// system logger it cannot reach.
std::string LogText(int memfd) {
  const std::string all = ReadWritten(memfd);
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
Status AwaitPasta(int pid_pipe, ChildProcess& pasta, int log_fd) {
  base::Result<std::string> pid = ReadReadyLine(pid_pipe, std::chrono::seconds(15));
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

// Starts pasta on the network device `device` of the namespaces `user_ns`
// and `net_ns` (the device the keeper made, or one pasta makes) and waits
// until it serves it.
Result<std::unique_ptr<ChildProcess>> StartPasta(const std::string& path, const char* device,
                                                 int user_ns, int net_ns) {
  const std::string uid = std::to_string(geteuid());
  const std::string gid = std::to_string(getegid());

  // Pasta reports readiness through its pid file (a pipe here) and its
  // failures through its log (a memfd, gone with this process).
  int pid_pipe[2];
  if (pipe2(pid_pipe, O_CLOEXEC) != 0) return Status::Error(Errno("pipe", errno));
  const int log_fd = memfd_create("pasta-log", MFD_CLOEXEC);
  if (log_fd < 0) {
    close(pid_pipe[0]), close(pid_pipe[1]);
    return Status::Error(Errno("memfd_create", errno));
  }
  ChildLaunch launch;
  launch.argv = {path, "--foreground", "--quiet", "--config-net", "--ns-ifname", device,
               // Nothing reaches in; the machine's loopback ports reach out.
               "--tcp-ports", "none", "--udp-ports", "none",
               "--tcp-ns", "auto", "--udp-ns", "auto",
               "--pid", "/proc/self/fd/3", "--log-file", "/proc/self/fd/4",
               // Our own user (pasta would turn root into nobody, who may not
               // enter a namespace of root's).
               "--runas", uid + ":" + gid,
               // The namespaces by the descriptors the keeper handed over
               // (5 and 6 below): the keeper is not dumpable, so its /proc
               // entries are closed to pasta.
               "--userns", "/proc/self/fd/5", "--netns", "/proc/self/fd/6"};
  Result<std::vector<std::string>> env = BrowserEnvironment();
  if (!env.ok()) {
    close(pid_pipe[0]), close(pid_pipe[1]), close(log_fd);
    return env.status;
  }
  launch.env = std::move(env.value);
  launch.fds = {{3, pid_pipe[1]}, {4, log_fd}, {5, user_ns}, {6, net_ns}};
  // It keeps no state worth a clean exit: killed first on the way out,
  // reaped last (the teardown of a device of its own takes the kernel tens
  // of ms).
  launch.exit_stage = ExitStage::kNetwork;
  launch.term_grace = std::chrono::milliseconds(0);
  Result<std::unique_ptr<ChildProcess>> pasta = ChildProcess::Start(launch);
  close(pid_pipe[1]);
  if (!pasta.ok()) {
    close(pid_pipe[0]), close(log_fd);
    return pasta.status;
  }
  const Status ready = AwaitPasta(pid_pipe[0], *pasta.value, log_fd);
  close(pid_pipe[0]);
  close(log_fd);
  if (!ready.ok()) {
    pasta.value->Stop();
    return ready;
  }
  return pasta;
}

}  // namespace

int JoinNamespaces(int user_fd, int net_fd) {
  if (setns(user_fd, CLONE_NEWUSER) != 0) return errno;
  if (setns(net_fd, CLONE_NEWNET) != 0) return errno;
  return 0;
}

Result<PrivateNetwork*> PrivateNetwork::Get() {
  static const Result<PrivateNetwork*> made = Make();
  return made;
}

Result<PrivateNetwork*> PrivateNetwork::Make() {
  Result<std::string> pasta_path = FindExecutable("pasta");
  if (!pasta_path.ok()) {
    return Status::Error("private network: " + pasta_path.status.message() +
                         " (install passt)");
  }
  const std::string uid = std::to_string(geteuid());
  const std::string gid = std::to_string(getegid());
  const std::string uid_map = uid + " " + uid + " 1\n";
  const std::string gid_map = gid + " " + gid + " 1\n";

  const auto [env_start, env_end] = EnvironmentArea();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    return Status::Error(Errno("private network: socketpair", errno));
  }
  const pid_t keeper = fork();
  if (keeper == 0) Keep(sv[1], uid_map.c_str(), gid_map.c_str(), env_start, env_end);
  const int fork_errno = errno;
  close(sv[1]);
  if (keeper < 0) {
    close(sv[0]);
    return Status::Error(Errno("private network: fork", fork_errno));
  }
  // Never freed: children join these namespaces until the process ends.
  auto* net = new PrivateNetwork;
  net->keeper_fd_ = sv[0];
  auto fail = [&](const std::string& what) {
    close(sv[0]);  // the keeper ends at this end-of-file
    waitpid(keeper, nullptr, 0);
    if (net->user_fd_ >= 0) close(net->user_fd_);
    if (net->net_fd_ >= 0) close(net->net_fd_);
    delete net;
    return Status::Error("private network: " + what);
  };
  // The namespaces come as two descriptors: the user one, then the network one.
  int err = 0;
  if (!ReceiveAnswer(sv[0], &err, &net->user_fd_)) return fail("namespace keeper ended");
  if (err != 0) {
    return fail(Errno("making a user and network namespace", err) +
                " (are user namespaces enabled?)");
  }
  if (!ReceiveAnswer(sv[0], &err, &net->net_fd_)) return fail("namespace keeper ended");
  if (err != 0 || net->user_fd_ < 0 || net->net_fd_ < 0) {
    return fail(Errno("opening the keeper's namespaces", err ? err : EBADF));
  }
  // Then whether it made pasta's device (without, pasta makes its own).
  int no_fd = -1;
  if (!ReceiveAnswer(sv[0], &err, &no_fd)) return fail("namespace keeper ended");
  const bool device_made = err == 0;

  Result<std::unique_ptr<ChildProcess>> pasta =
      StartPasta(pasta_path.value, device_made ? kDevice : kOwnDevice, net->user_fd_, net->net_fd_);
  if (!pasta.ok() && device_made) {
    // A pasta that cannot take the device made for it makes its own.
    pasta = StartPasta(pasta_path.value, kOwnDevice, net->user_fd_, net->net_fd_);
  }
  if (!pasta.ok()) return fail(pasta.status.message());
  // Ended by the exit path with the other children.
  net->pasta_ = std::move(pasta.value);
  return net;
}

Result<int> PrivateNetwork::Socket(int domain, int type, int protocol) {
  std::lock_guard<std::mutex> l(mu_);
  const Request r = {domain, type, protocol};
  int err = 0, fd = -1;
  if (send(keeper_fd_, &r, sizeof r, MSG_NOSIGNAL) != sizeof r ||
      !ReceiveAnswer(keeper_fd_, &err, &fd)) {
    return Status::Error("private network: namespace keeper ended");
  }
  if (err != 0 || fd < 0) {
    return Status::Error(Errno("private network: socket", err ? err : EBADF));
  }
  return fd;
}

Result<int> PrivateNetwork::FreePort() {
  Result<int> fd = Socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
  if (!fd.ok()) return fd.status;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd.value, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd.value, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  const int err = errno;
  close(fd.value);
  if (port < 0) return Status::Error(Errno("finding a free port", err));
  return port;
}

}  // namespace browser
