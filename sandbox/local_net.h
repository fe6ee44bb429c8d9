// This machine's own addresses as the browser side meets them. Nothing of
// them is reachable from the private network (its loopback is its own, the
// gateway is not mapped to this machine, and every address of this
// machine's interfaces is an address of the namespace itself), except the
// endpoints of the pages the run reads that are served here, which the
// local relay (relay.h) carries.
#ifndef SANDBOX_LOCAL_NET_H_
#define SANDBOX_LOCAL_NET_H_

#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/fd.h"
#include "base/status.h"

namespace sandbox {

class PrivateNetwork;

// An address and port: one endpoint of a TCP connection.
struct Endpoint {
  sockaddr_storage addr = {};
  socklen_t len = 0;

  int family() const { return addr.ss_family; }
  // "127.0.0.1:8080", "[::1]:8080".
  std::string ToString() const;
  bool operator==(const Endpoint& o) const;
};

// The addresses of this machine's interfaces, loopback ones included, as
// endpoints with port 0.
std::vector<Endpoint> HostAddresses();

// The endpoints on this machine that the page addresses `urls` name: the
// address (a literal, "localhost", or a name this machine resolves) and
// port (default 80 for http, 443 for https) of each http or https address
// whose host is a loopback address or one of `host_addresses`. Each
// endpoint once, in order.
std::vector<Endpoint> LocalEndpoints(const std::vector<std::string>& urls,
                                     const std::vector<Endpoint>& host_addresses);

// Makes every address of `host_addresses` that is not a loopback one an
// address of the private network's own loopback device, so that from in
// there it names the namespace itself, not this machine.
base::Status ClaimHostAddresses(PrivateNetwork& net, const std::vector<Endpoint>& host_addresses);

// Binds the TCP socket `fd` to a free port of its network's 127.0.0.1 and
// gives that port (free when asked); the socket is closed after.
base::Result<int> BoundLoopbackPort(base::UniqueFd fd);

}  // namespace sandbox

#endif  // SANDBOX_LOCAL_NET_H_
