// The browser side's private network: a user namespace, a network
// namespace and a PID namespace of the run's own, which every browser-side
// child joins (the Playwright driver and its browsers, the X server, the
// WebDriver servers and MiniBrowser). What listens in there (WebDriver
// servers, Firefox's BiDi port, MiniBrowser's inspector) cannot be reached
// from outside: no other local user, root aside, can connect to it or
// enter it. And every process in there dies with the namespace's init, the
// keeper, which dies with this process however it ends (SIGKILL included):
// the kernel ends the browser side.
//
// The keeper is a process forked (not executed) from this one, the init of
// the PID namespace; it lives until it is killed or this process goes (it
// waits on a socket whose other end only this process holds). This process
// stays in its own namespaces; the keeper makes the sockets it needs inside
// (see Socket).
//
// Traffic out goes through pasta (pasta.h); nothing of this machine's own
// addresses is reachable from in there but the endpoints of the run's
// pages served here, through the local relay (local_net.h, relay.h).
//
// Needs: user namespaces (Linux; unprivileged ones for a user other than
// root), pasta, and /dev/net/tun open to the user (Debian's udev makes it
// 0666).
#ifndef SANDBOX_NETNS_H_
#define SANDBOX_NETNS_H_

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/status.h"
#include "sandbox/local_net.h"
#include "proc/child.h"

namespace sandbox {

class LocalRelay;

class PrivateNetwork {
 public:
  struct Options {
    std::string pasta;             // pasta's path
    std::vector<std::string> env;  // pasta's environment
    // This machine's addresses, and the endpoints among them that the
    // browser side may reach.
    std::vector<Endpoint> host_addresses;
    std::vector<Endpoint> local_endpoints;
  };

  // Makes the namespaces and starts pasta in them (about a tenth of a
  // second). Call it from a thread that lives as long as the network: the
  // keeper and pasta get their death signal when that thread ends.
  static base::Result<std::unique_ptr<PrivateNetwork>> Make(const Options& options);

  ~PrivateNetwork();  // Kill(), then Close()
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // What a child joins, in this order: the user, network and PID
  // namespaces.
  std::vector<proc::Namespace> namespaces() const;

  // A new socket (the arguments of socket(2); close-on-exec) that belongs
  // to the private network: what it connects to or binds is in there.
  // Thread-safe.
  base::Result<int> Socket(int domain, int type, int protocol = 0);

  // A TCP port on the private network's 127.0.0.1 that was free when asked.
  base::Result<int> FreePort();

  // Kills the keeper, so that the kernel kills every process in the PID
  // namespace at once, and pasta. A process in there whose parent is this
  // process stays a zombie until reaped, and the namespace with it: reap
  // them, then Close. Idempotent; from any thread.
  void Kill();

  // Waits until the namespace is gone (the keeper reaped) and pasta too.
  // Idempotent.
  void Close();

 private:
  PrivateNetwork() = default;

  pid_t keeper_ = -1;
  base::UniqueFd keeper_socket_;  // our end of the keeper's socket
  base::UniqueFd user_, net_, pid_;
  std::unique_ptr<proc::ChildProcess> pasta_;
  std::unique_ptr<LocalRelay> relay_;
  std::mutex mu_;  // one request to the keeper at a time
  std::mutex end_mu_;
  bool killed_ = false;
  bool closed_ = false;
};

}  // namespace sandbox

#endif  // SANDBOX_NETNS_H_
