// The private network's link out: pasta (Debian's passt), user-mode
// networking that runs as this process's user. Pages on the internet are
// reached as from this machine. No port is forwarded, either way, and the
// gateway address is not mapped to this machine: pages served on this
// machine are reached through the local relay (relay.h) alone.
#ifndef SANDBOX_PASTA_H_
#define SANDBOX_PASTA_H_

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "proc/child.h"

namespace sandbox {

// The network device pasta serves, made in the namespace beforehand (see
// MakePastaDevice), and the one pasta makes itself when it cannot take
// that one.
inline constexpr char kPastaDevice[] = "tap0";
inline constexpr char kPastaOwnDevice[] = "tap1";

// Makes kPastaDevice in the calling process's network namespace,
// persistent: a device that pasta made itself is torn down as pasta exits,
// which holds its exit up by tens of milliseconds (the kernel's teardown
// of a network device); this one goes with the namespace instead, after
// everyone has left it. Returns 0 when made, else the errno, with
// kTunOpened added when /dev/net/tun itself could be opened (the device
// could not be made on it). Async-signal-safe.
inline constexpr int kTunOpened = 1 << 16;
int MakePastaDevice();

struct PastaLaunch {
  std::string path;              // pasta's executable
  std::vector<std::string> env;  // its environment
  int user_ns = -1;              // the namespaces it serves
  int net_ns = -1;
  const char* device = kPastaDevice;
};

// Starts pasta and waits until it serves the namespace's network (its
// interface, addresses, routes and forwarded ports in place). Its death
// signal follows the calling thread.
base::Result<std::unique_ptr<proc::ChildProcess>> StartPasta(const PastaLaunch& launch);

}  // namespace sandbox

#endif  // SANDBOX_PASTA_H_
