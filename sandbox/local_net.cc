/*
 * Page addresses are resolved to endpoints, and those that lead back to this machine are picked
 * out by comparing them with loopback and with the interface addresses from HostAddresses.
 * ClaimHostAddresses takes the same interface list and adds the addresses to the private network
 * over netlink, one acknowledged request at a time. Endpoints of both families share one storage
 * type, so the family decides which sockaddr view is read, and the helpers treat whatever is not
 * AF_INET as IPv6.
 */
#include "sandbox/local_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "base/fd.h"
#include "sandbox/netns.h"

namespace sandbox {
namespace {

// Ports are left out of the comparison, unlike in operator==, because interface addresses carry
// port 0 and would otherwise never match a page's endpoint.
bool SameAddress(const Endpoint& a, const Endpoint& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a.addr).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b.addr).sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a.addr).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(b.addr).sin6_addr,
                     sizeof(in6_addr)) == 0;
}

bool IsLoopback(const Endpoint& e) {
  if (e.family() == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(e.addr).sin_addr.s_addr) >> 24) == 127;
  }
  const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(e.addr).sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

Endpoint FromSockaddr(const sockaddr* sa, socklen_t len) {
  Endpoint e;
  std::memcpy(&e.addr, sa, std::min<size_t>(len, sizeof e.addr));
  e.len = len;
  return e;
}

// The host and port of an http or https address, as written; false for
// any other address.
bool HostAndPort(const std::string& url, std::string* host, std::string* port) {
  size_t at;
  if (url.compare(0, 7, "http://") == 0) {
    at = 7;
    *port = "80";
  } else if (url.compare(0, 8, "https://") == 0) {
    at = 8;
    *port = "443";
  } else {
    return false;
  }
  // The authority ends at the first slash, question mark or hash, so a colon or @ later in the
  // address cannot be taken for part of it.
  const size_t end = url.find_first_of("/?#", at);
  std::string authority = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // User information goes before the port is looked for, since it may hold a colon itself:
  // "u:p@localhost:81" becomes "localhost:81".
  if (const size_t user = authority.rfind('@'); user != std::string::npos) {
    authority.erase(0, user + 1);
  }
  // An IPv6 literal has colons of its own, so the port is sought only after the closing bracket:
  // "[::1]:8080" gives host "::1" and port "8080".
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    *host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      *port = authority.substr(close + 2);
    }
  } else {
    // With no colon, `colon` is npos, so the whole authority becomes the host and the scheme's
    // default port stands.
    const size_t colon = authority.rfind(':');
    *host = authority.substr(0, colon);
    if (colon != std::string::npos) *port = authority.substr(colon + 1);
  }
  return !host->empty() && !port->empty();
}

// Sends one netlink request on `fd` and reads its acknowledgement; the
// kernel's errno (0 for done).
int NetlinkRequest(int fd, const void* request, size_t len) {
  if (send(fd, request, len, 0) != static_cast<ssize_t>(len)) return errno;
  alignas(nlmsghdr) char answer[1024];
  const ssize_t n = recv(fd, answer, sizeof answer, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return n < 0 ? errno : EPROTO;
  const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
  // Netlink acknowledges with an error message whose error field is 0 for success and a negated
  // errno otherwise, hence the minus sign below.
  if (h->nlmsg_type != NLMSG_ERROR) return EPROTO;
  return -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
}

}  // namespace

std::string Endpoint::ToString() const {
  char text[INET6_ADDRSTRLEN] = "?";
  if (family() == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
  inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  std::string out = "[";
  out.append(text).append("]:").append(std::to_string(ntohs(a.sin6_port)));
  return out;
}

bool Endpoint::operator==(const Endpoint& o) const {
  if (!SameAddress(*this, o)) return false;
  return family() == AF_INET ? reinterpret_cast<const sockaddr_in&>(addr).sin_port ==
                                   reinterpret_cast<const sockaddr_in&>(o.addr).sin_port
                             : reinterpret_cast<const sockaddr_in6&>(addr).sin6_port ==
                                   reinterpret_cast<const sockaddr_in6&>(o.addr).sin6_port;
}

std::vector<Endpoint> HostAddresses() {
  std::vector<Endpoint> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs lists an interface that has no address with a null pointer here.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      out.push_back(FromSockaddr(i->ifa_addr, sizeof(sockaddr_in)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      out.push_back(FromSockaddr(i->ifa_addr, sizeof(sockaddr_in6)));
    }
  }
  // The entries were copied into `out`, so the list can be freed before the ports are cleared.
  freeifaddrs(list);
  for (Endpoint& e : out) {
    if (e.family() == AF_INET) reinterpret_cast<sockaddr_in&>(e.addr).sin_port = 0;
    if (e.family() == AF_INET6) reinterpret_cast<sockaddr_in6&>(e.addr).sin6_port = 0;
  }
  return out;
}

std::vector<Endpoint> LocalEndpoints(const std::vector<std::string>& urls,
                                     const std::vector<Endpoint>& host_addresses) {
  std::vector<Endpoint> out;
  for (const std::string& url : urls) {
    std::string host, port;
    if (!HostAndPort(url, &host, &port)) continue;
    addrinfo hints = {};
    // Without a socket type, getaddrinfo may return the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // A host that does not resolve is passed over, and the remaining addresses are still handled.
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) continue;
    for (addrinfo* a = found; a; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      const Endpoint e = FromSockaddr(a->ai_addr, a->ai_addrlen);
      bool local = IsLoopback(e);
      for (const Endpoint& h : host_addresses) local = local || SameAddress(e, h);
      bool seen = false;
      // Here the port counts, so two pages on one server give one endpoint, while two ports on the
      // same address give two.
      for (const Endpoint& o : out) seen = seen || o == e;
      if (local && !seen) out.push_back(e);
    }
    freeaddrinfo(found);
  }
  return out;
}

base::Status ClaimHostAddresses(PrivateNetwork& net, const std::vector<Endpoint>& host_addresses) {
  // A netlink socket acts on the network namespace it was created in, so it has to come from
  // `net`; one opened directly would change this machine's own interfaces.
  base::Result<int> made = net.Socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (!made.ok()) return made.status;
  const base::UniqueFd fd(made.value);
  // The loopback device of a new network namespace is always its first.
  constexpr int kLoopbackIndex = 1;
  unsigned seq = 0;
  for (const Endpoint& e : host_addresses) {
    if (IsLoopback(e)) continue;
    struct {
      nlmsghdr header;
      ifaddrmsg ifa;
      // The two attributes take at most 20 bytes each, a 4-byte header and a 16-byte IPv6 address,
      // so 64 bytes hold both.
      alignas(NLMSG_ALIGNTO) char attrs[64];
    } req = {};
    const bool v4 = e.family() == AF_INET;
    const void* bytes = v4 ? static_cast<const void*>(
                                 &reinterpret_cast<const sockaddr_in&>(e.addr).sin_addr)
                           : static_cast<const void*>(
                                 &reinterpret_cast<const sockaddr_in6&>(e.addr).sin6_addr);
    const size_t size = v4 ? sizeof(in_addr) : sizeof(in6_addr);
    req.header.nlmsg_type = RTM_NEWADDR;
    // Create with exclusive makes the kernel answer EEXIST for an address already present, which
    // is accepted below, so a repeated address does no harm.
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    req.header.nlmsg_seq = ++seq;
    req.ifa.ifa_family = static_cast<unsigned char>(e.family());
    // A full-length prefix claims this single address and not the subnet around it.
    req.ifa.ifa_prefixlen = v4 ? 32 : 128;
    // Skipping duplicate address detection makes an IPv6 address usable without a tentative
    // period.
    req.ifa.ifa_flags = v4 ? 0 : IFA_F_NODAD;
    req.ifa.ifa_scope = RT_SCOPE_HOST;
    req.ifa.ifa_index = kLoopbackIndex;
    // The length starts at 24 bytes, header plus ifaddrmsg, and grows with each attribute: to 40
    // for IPv4 (8 each) and 64 for IPv6 (20 each). The header's total can only be filled in after
    // the loop.
    size_t len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
      auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(len));
      rta->rta_type = type;
      rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
      std::memcpy(RTA_DATA(rta), bytes, size);
      len = NLMSG_ALIGN(len) + RTA_ALIGN(rta->rta_len);
    }
    req.header.nlmsg_len = static_cast<unsigned>(len);
    const int err = NetlinkRequest(fd.get(), &req, len);
    if (err != 0 && err != EEXIST) {
      Endpoint shown = e;
      // Cutting at the last colon drops the meaningless port 0 and leaves the colons inside an
      // IPv6 address alone.
      return base::ErrnoError("private network: claiming this machine's address " +
                                  shown.ToString().substr(0, shown.ToString().rfind(':')),
                              err);
    }
  }
  return base::Status();
}

// The port is left at 0 for bind, which makes the kernel choose one, and getsockname then reads
// the choice back into `a`. Taking `fd` by value closes the socket on the failure path too.
base::Result<int> BoundLoopbackPort(base::UniqueFd fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return base::ErrnoError("finding a free port");
  }
  return ntohs(a.sin_port);
}

}  // namespace sandbox
