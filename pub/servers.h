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
// [credentials "@"] host [":" port], with the scheme nats or tls (in any
// case; none means nats), a host name or address ("[...]" for IPv6) and a
// port from 1 to 65535. Fails on the first entry that is empty or breaks
// that form, with a message that quotes the list with its credentials
// hidden and says which entry and what is wrong.
base::Result<std::vector<Server>> ParseServers(std::string_view list);

// `list` with the credentials of each entry hidden: "user:password@" shows
// as "user:***@", a token ("token@") as "***@".
std::string HideCredentials(std::string_view list);

}  // namespace pub

#endif  // PUB_SERVERS_H_
