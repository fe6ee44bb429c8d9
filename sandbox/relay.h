// The local relay: the one way from the private network to this machine.
// For each endpoint of a page the run reads that is served on this machine
// (local_net.h), a listener in the private network on that same address and
// port while something listens there on this machine (looked for every
// second, so an endpoint nobody serves is refused in there as it is here),
// whose connections are joined, byte for byte both ways, to the same
// endpoint on this machine. Every other port of this machine's addresses
// is refused in there, also one that a page redirects to.
#ifndef SANDBOX_RELAY_H_
#define SANDBOX_RELAY_H_

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/status.h"
#include "sandbox/local_net.h"

namespace sandbox {

class PrivateNetwork;

class LocalRelay {
 public:
  // Listens in `net` on every endpoint served now, and carries their
  // connections on a thread of its own (none without endpoints). `net`
  // outlives the relay.
  static base::Result<std::unique_ptr<LocalRelay>> Start(PrivateNetwork& net,
                                                         std::vector<Endpoint> endpoints);
  ~LocalRelay();  // Stop()
  LocalRelay(const LocalRelay&) = delete;
  LocalRelay& operator=(const LocalRelay&) = delete;

  // Closes the listeners and every connection. Idempotent.
  void Stop();

 private:
  explicit LocalRelay(PrivateNetwork& net) : net_(net) {}
  void Run();
  // Opens the listener of endpoint `i` when this machine serves it and
  // closes it when not; whether it changed.
  bool Refresh(size_t i);

  PrivateNetwork& net_;
  std::vector<Endpoint> endpoints_;
  std::vector<base::UniqueFd> listeners_;  // in the private network, by endpoint
  base::UniqueFd stop_;                    // an eventfd
  std::thread thread_;
};

}  // namespace sandbox

#endif  // SANDBOX_RELAY_H_
