// The local relay: the one way from the private network to this machine.
// For each endpoint of a page the run reads that is served on this machine
// (local_net.h), a listener in the private network on that same address and
// port, whose connections are joined, byte for byte both ways, to the same
// endpoint on this machine. Every other port of this machine's addresses
// is refused in there, also one that a page redirects to.
#ifndef BROWSER_RELAY_H_
#define BROWSER_RELAY_H_

#include <memory>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/status.h"
#include "browser/local_net.h"

namespace browser {

class PrivateNetwork;

class LocalRelay {
 public:
  // Listens in `net` on every endpoint (none: no relay thread) and carries
  // their connections on a thread of its own.
  static base::Result<std::unique_ptr<LocalRelay>> Start(PrivateNetwork& net,
                                                         std::vector<Endpoint> endpoints);
  ~LocalRelay();  // Stop()
  LocalRelay(const LocalRelay&) = delete;
  LocalRelay& operator=(const LocalRelay&) = delete;

  // Closes the listeners and every connection. Idempotent.
  void Stop();

 private:
  LocalRelay() = default;
  void Run();

  std::vector<Endpoint> endpoints_;       // what each listener stands for
  std::vector<base::UniqueFd> listeners_;  // in the private network
  base::UniqueFd stop_;                    // an eventfd
  std::thread thread_;
};

}  // namespace browser

#endif  // BROWSER_RELAY_H_
