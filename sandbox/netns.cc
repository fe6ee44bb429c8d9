#include "sandbox/netns.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "proc/table.h"
#include "sandbox/pasta.h"
#include "sandbox/relay.h"

namespace sandbox {
namespace {

using base::Result;
using base::Status;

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
bool ReceiveAnswer(int sock, int* err, base::UniqueFd* fd) {
  fd->reset();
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
      int got;
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      fd->reset(got);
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

// The keeper, in the child of the clone that made the namespaces (the PID
// namespace's init): async-signal-safe calls only. Maps our own user and
// group to themselves in there (so the children keep their identity and,
// unless root, no privilege), hands the namespaces over, makes pasta's
// device, then makes sockets on request until this process goes.
[[noreturn]] void Keep(int sock, const char* uid_map, const char* gid_map, char* env_start,
                       char* env_end) {
  // The keeper is not executed, so /proc/PID/environ would show this
  // process's settings (the store, the bus password): blank them here.
  if (env_start && env_end > env_start) {
    std::memset(env_start, 0, static_cast<size_t>(env_end - env_start));
  }
  prctl(PR_SET_NAME, "netns-keeper");  // for ps
  // The namespace goes with this process, and this process goes with
  // ours. It reaps what its dead children leave (init's job) by ignoring
  // their end.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &act, nullptr);
  act.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &act, nullptr);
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
  const bool mapped = WriteFile("/proc/self/setgroups", "deny") &&
                      WriteFile("/proc/self/uid_map", uid_map) &&
                      WriteFile("/proc/self/gid_map", gid_map);
  if (!SendAnswer(sock, mapped ? 0 : (errno ? errno : EPERM), -1) || !mapped) _exit(1);
  prctl(PR_SET_DUMPABLE, 0);
  for (const char* ns : {"/proc/self/ns/user", "/proc/self/ns/net", "/proc/self/ns/pid"}) {
    const int fd = open(ns, O_RDONLY | O_CLOEXEC);
    if (!SendAnswer(sock, fd < 0 ? errno : 0, fd)) _exit(1);
    if (fd < 0) _exit(1);
    close(fd);
  }
  if (!SendAnswer(sock, MakePastaDevice(), -1)) _exit(1);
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
  const std::vector<std::string> fields = proc::ReadStatFields("self");
  if (fields.size() < 49) return {nullptr, nullptr};
  return {reinterpret_cast<char*>(std::stoull(fields[47])),
          reinterpret_cast<char*>(std::stoull(fields[48]))};
}

}  // namespace

Result<std::unique_ptr<PrivateNetwork>> PrivateNetwork::Make(const Options& options) {
  const std::string uid = std::to_string(geteuid());
  const std::string gid = std::to_string(getegid());
  const std::string uid_map = uid + " " + uid + " 1\n";
  const std::string gid_map = gid + " " + gid + " 1\n";

  const auto [env_start, env_end] = EnvironmentArea();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::ErrnoError("private network: socketpair");
  }
  std::unique_ptr<PrivateNetwork> net(new PrivateNetwork);
  net->keeper_socket_.reset(sv[0]);
  // A fork into new namespaces: the child is the PID namespace's init.
  const long keeper =
      syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0);
  if (keeper == 0) Keep(sv[1], uid_map.c_str(), gid_map.c_str(), env_start, env_end);
  const int clone_errno = errno;
  close(sv[1]);
  if (keeper < 0) {
    return Status::Error(
        base::ErrnoError("private network: clone(CLONE_NEWUSER|CLONE_NEWNET|CLONE_NEWPID)",
                         clone_errno)
            .message() +
        " (user namespaces are refused here: by a seccomp filter, as a container runtime's "
        "default profile has, or by the kernel's settings, kernel.unprivileged_userns_clone "
        "or user.max_user_namespaces; allow them for this user)");
  }
  net->keeper_ = static_cast<pid_t>(keeper);
  auto fail = [&net](const std::string& what) {
    net->Kill();
    net->Close();
    return Status::Error("private network: " + what);
  };
  // First whether it could map our user and group in there.
  int err = 0;
  base::UniqueFd no_fd;
  if (!ReceiveAnswer(net->keeper_socket_.get(), &err, &no_fd)) {
    return fail("namespace keeper ended");
  }
  if (err != 0) {
    return fail(base::ErrnoError("writing the new user namespace's uid_map and gid_map", err)
                    .message());
  }
  // Then the namespaces, as three descriptors: user, network, PID.
  base::UniqueFd* fds[] = {&net->user_, &net->net_, &net->pid_};
  for (base::UniqueFd* fd : fds) {
    if (!ReceiveAnswer(net->keeper_socket_.get(), &err, fd)) {
      return fail("namespace keeper ended");
    }
    if (err != 0 || !*fd) {
      return fail(base::ErrnoError("opening the keeper's namespaces", err ? err : EBADF).message());
    }
  }
  // Then whether it made pasta's device (without, pasta makes its own).
  if (!ReceiveAnswer(net->keeper_socket_.get(), &err, &no_fd)) {
    return fail("namespace keeper ended");
  }
  const bool device_made = err == 0;
  const int tun_errno = (err & kTunOpened) ? 0 : err;  // /dev/net/tun itself would not open
  PastaLaunch pasta{options.pasta, options.env, net->user_.get(), net->net_.get(),
                    device_made ? kPastaDevice : kPastaOwnDevice};
  Result<std::unique_ptr<proc::ChildProcess>> started = StartPasta(pasta);
  if (!started.ok() && device_made) {
    // A pasta that cannot take the device made for it makes its own.
    pasta.device = kPastaOwnDevice;
    started = StartPasta(pasta);
  }
  if (!started.ok() && tun_errno != 0) {
    return fail(base::ErrnoError("opening /dev/net/tun", tun_errno).message() +
                " (pasta needs /dev/net/tun open to this user: Debian's udev makes it 0666 on a "
                "host; a container must be given the device)");
  }
  if (!started.ok()) return fail(started.status.message());
  net->pasta_ = std::move(started.value);
  if (Status s = ClaimHostAddresses(*net, options.host_addresses); !s.ok()) {
    return fail(s.message());
  }
  Result<std::unique_ptr<LocalRelay>> relay = LocalRelay::Start(*net, options.local_endpoints);
  if (!relay.ok()) return fail(relay.status.message());
  net->relay_ = std::move(relay.value);
  return net;
}

PrivateNetwork::~PrivateNetwork() {
  Kill();
  Close();
}

std::vector<proc::Namespace> PrivateNetwork::namespaces() const {
  return {{user_.get(), CLONE_NEWUSER}, {net_.get(), CLONE_NEWNET}, {pid_.get(), CLONE_NEWPID}};
}

void PrivateNetwork::Kill() {
  std::lock_guard<std::mutex> l(end_mu_);
  if (killed_) return;
  killed_ = true;
  if (keeper_ > 0) kill(keeper_, SIGKILL);
  if (pasta_) pasta_->Signal(SIGKILL);
}

// The relay's listeners are sockets of the namespace, which goes once the
// last of them is closed.

void PrivateNetwork::Close() {
  std::lock_guard<std::mutex> l(end_mu_);
  if (closed_) return;
  closed_ = true;
  if (relay_) relay_->Stop();
  keeper_socket_.reset();  // the keeper ends at this end-of-file, if it still runs
  if (keeper_ > 0) {
    while (waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pasta_) pasta_->Stop();
}

Result<int> PrivateNetwork::Socket(int domain, int type, int protocol) {
  std::lock_guard<std::mutex> l(mu_);
  const Request r = {domain, type, protocol};
  int err = 0;
  base::UniqueFd fd;
  if (send(keeper_socket_.get(), &r, sizeof r, MSG_NOSIGNAL) != sizeof r ||
      !ReceiveAnswer(keeper_socket_.get(), &err, &fd)) {
    return Status::Error("private network: namespace keeper ended");
  }
  if (err != 0 || !fd) {
    return base::ErrnoError("private network: socket", err ? err : EBADF);
  }
  return fd.release();
}

Result<int> PrivateNetwork::FreePort() {
  Result<int> made = Socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
  if (!made.ok()) return made.status;
  return BoundLoopbackPort(base::UniqueFd(made.value));
}

}  // namespace sandbox
