// The private network's link out: pasta (Debian's passt), user-mode
// networking that runs as this process's user. Pages on the internet are
// reached as from this machine, and every port that listens on this
// machine's loopback is forwarded from the namespace's loopback (checked
// every second), so pages served on 127.0.0.1 or ::1 stay reachable.
// Nothing is forwarded the other way.
#ifndef BROWSER_PASTA_H_
#define BROWSER_PASTA_H_

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "proc/child.h"

namespace browser {

// The network device pasta serves, made in the namespace beforehand (see
// MakePastaDevice), and the one pasta makes itself when it cannot take
// that one.
inline constexpr char kPastaDevice[] = "tap0";
inline constexpr char kPastaOwnDevice[] = "tap1";

// Makes kPastaDevice in the calling process's network namespace,
// persistent: a device that pasta made itself is torn down as pasta exits,
// which holds its exit up by tens of milliseconds (the kernel's teardown
// of a network device); this one goes with the namespace instead, after
// everyone has left it. Returns the errno (0 when made).
// Async-signal-safe.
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

}  // namespace browser

#endif  // BROWSER_PASTA_H_
