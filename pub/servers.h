// NATSURI: the servers of the bus, one URL or several separated by commas.
#ifndef PUB_SERVERS_H_
#define PUB_SERVERS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace pub {

struct Server {
  std::string url;    // as listed, blanks around it dropped: what the client connects to
  std::string shown;  // the same with its credentials hidden, for log lines
};

// The servers of `list`, in its order. An entry is [scheme "://"]
// [credentials "@"] host [":" port] ["/" path], with the scheme nats or tls
// (in any case; none means nats), a host name or address ("[...]" for
// IPv6), a port from 1 to 65535 and any path (the client ignores it). A
// comma before an entry's "@" belongs to its credentials: an entry after it
// with credentials of its own needs its scheme to be read as one. Fails on
// the first entry that is empty or breaks that form, with a message that
// quotes the list with its credentials hidden and says which entry and what
// is wrong.
base::Result<std::vector<Server>> ParseServers(std::string_view list);

// `list` with the credentials of each entry hidden whole: "user:password@"
// and "token@" both show as "***@".
std::string HideCredentials(std::string_view list);

}  // namespace pub

#endif  // PUB_SERVERS_H_
