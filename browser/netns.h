// The browser side's private network: a user namespace and a network
// namespace of this process's own, which every browser-side child joins
// (the Playwright driver and its browsers, the X server, the WebDriver
// servers and MiniBrowser). What listens in there (WebDriver servers,
// Firefox's BiDi port, MiniBrowser's inspector) cannot be reached from
// outside: no other local user, root aside, can connect to it or enter it.
//
// Traffic out goes through pasta (Debian's passt), user-mode networking
// that runs as this process's user: pages on the internet are reached as
// before, and every port that listens on this machine's loopback is
// forwarded from the namespace's loopback (checked every second), so pages
// served on 127.0.0.1 or ::1 stay reachable. Nothing is forwarded the other
// way.
//
// The namespaces are made by a keeper: a process forked (not executed) from
// this one that lives until this process ends, however it ends (it waits on
// a socket whose other end only this process holds). This process stays in
// its own namespaces; the keeper makes the sockets it needs inside (see
// Socket).
//
// Needs: user namespaces (Linux; unprivileged ones for a user other than
// root), pasta on PATH, and /dev/net/tun open to the user (Debian's udev
// makes it 0666).
#ifndef BROWSER_NETNS_H_
#define BROWSER_NETNS_H_

#include <memory>
#include <mutex>

#include "base/status.h"

namespace browser {

class ChildProcess;

class PrivateNetwork {
 public:
  // The one private network of this process, made on first use (about a
  // tenth of a second). When it cannot be made, every call fails alike.
  // Thread-safe.
  static base::Result<PrivateNetwork*> Get();

  // The namespaces, as descriptors a child joins with JoinNamespaces.
  int user_ns() const { return user_fd_; }
  int net_ns() const { return net_fd_; }

  // A new socket (the arguments of socket(2); close-on-exec) that belongs
  // to the private network: what it connects to or binds is in there.
  // Thread-safe.
  base::Result<int> Socket(int domain, int type, int protocol = 0);

  // A TCP port on the private network's 127.0.0.1 that was free when asked.
  base::Result<int> FreePort();

  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

 private:
  PrivateNetwork() = default;
  static base::Result<PrivateNetwork*> Make();

  std::unique_ptr<ChildProcess> pasta_;
  int keeper_fd_ = -1;  // our end of the keeper's socket
  int user_fd_ = -1;
  int net_fd_ = -1;
  std::mutex mu_;  // one request to the keeper at a time
};

// For a child between fork and exec (async-signal-safe): joins the user
// namespace `user_fd`, then the network namespace `net_fd`. 0 on success,
// else the errno.
int JoinNamespaces(int user_fd, int net_fd);

}  // namespace browser

#endif  // BROWSER_NETNS_H_
