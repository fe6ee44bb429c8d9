#include "pub/servers.h"

#include <algorithm>
#include <cctype>

#include "base/json.h"
#include "base/text.h"

namespace pub {
namespace {

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Where the part after the scheme begins.
size_t AfterScheme(std::string_view entry) {
  const size_t sep = entry.find("://");
  return sep == std::string_view::npos ? 0 : sep + 3;
}

bool HasCredentials(std::string_view piece) {
  const size_t at = piece.rfind('@');
  return at != std::string_view::npos && at >= AfterScheme(piece);
}

// The entries of a comma-separated list, untrimmed; an empty list is one
// empty entry. A comma before an entry's "@" is part of its credentials (a
// password may hold one): a piece without credentials joins the pieces
// after it up to the first that has some, unless a piece with a scheme of
// its own comes first.
std::vector<std::string_view> Entries(std::string_view list) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    pieces.push_back(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::vector<std::string_view> out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    size_t last = i;
    if (!HasCredentials(pieces[i])) {
      for (size_t j = i + 1; j < pieces.size(); ++j) {
        if (pieces[j].find("://") != std::string_view::npos) break;
        if (pieces[j].find('@') != std::string_view::npos) {
          last = j;
          break;
        }
      }
    }
    const size_t begin = static_cast<size_t>(pieces[i].data() - list.data());
    const size_t end = static_cast<size_t>(pieces[last].data() - list.data()) + pieces[last].size();
    out.push_back(list.substr(begin, end - begin));
    i = last;
  }
  return out;
}

// The whole of the credentials goes, user name included.
std::string HideEntry(std::string_view entry) {
  if (!HasCredentials(entry)) return std::string(entry);
  const size_t start = AfterScheme(entry);
  return std::string(entry.substr(0, start)) + "***" + std::string(entry.substr(entry.rfind('@')));
}

bool HostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// An IPv6 address, with its zone after a "%" when it has one.
bool Ipv6Address(std::string_view a) {
  const size_t zone = a.find('%');
  for (char c : a.substr(0, zone)) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  if (zone == std::string_view::npos) return true;
  if (zone + 1 == a.size()) return false;
  for (char c : a.substr(zone + 1)) {
    if (!HostChar(c)) return false;
  }
  return true;
}

// What is wrong with one trimmed entry; empty when nothing is.
std::string Problem(std::string_view entry) {
  if (entry.empty()) return "is empty";
  const size_t sep = entry.find("://");
  if (sep != std::string_view::npos) {
    const std::string scheme = base::ToLower(entry.substr(0, sep));
    if (scheme != "nats" && scheme != "tls") {
      return "has the scheme " + base::Quote(entry.substr(0, sep)) + ", not nats or tls";
    }
  }
  std::string_view rest = entry.substr(AfterScheme(entry));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);

  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return "has an address with no closing \"]\"";
    const std::string_view address = rest.substr(1, close - 1);
    if (address.empty()) return "has no host";
    if (!Ipv6Address(address)) return "has the bad address " + base::Quote(address);
    rest.remove_prefix(close + 1);
  } else {
    const std::string_view host = rest.substr(0, rest.find_first_of(":/?#"));
    if (host.empty()) return "has no host";
    for (char c : host) {
      if (!HostChar(c)) return "has the bad host " + base::Quote(host);
    }
    rest.remove_prefix(host.size());
  }
  // The client takes a path (a trailing "/" among them) and leaves it be.
  if (rest.empty() || rest.front() == '/') return "";
  if (rest.front() != ':') return "has " + base::Quote(rest) + " after its host";
  rest.remove_prefix(1);
  const std::string_view port = rest.substr(0, rest.find('/'));
  // Leading zeros are the client's too; anything but digits it refuses.
  bool digits = !port.empty();
  long number = 0;
  for (char c : port) {
    digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) number = std::min(number * 10 + (c - '0'), 100000L);
  }
  if (!digits) number = 0;
  if (number == 0 || number > 65535) return "has the bad port " + base::Quote(port);
  return "";
}

}  // namespace

std::string HideCredentials(std::string_view list) {
  std::string out;
  bool first = true;
  for (std::string_view entry : Entries(list)) {
    if (!first) out += ',';
    first = false;
    out += HideEntry(entry);
  }
  return out;
}

base::Result<std::vector<Server>> ParseServers(std::string_view list) {
  const std::vector<std::string_view> entries = Entries(list);
  std::vector<Server> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view entry = Trimmed(entries[i]);
    if (const std::string why = Problem(entry); !why.empty()) {
      return base::Status::Error(base::Quote(HideCredentials(list)) + ": entry " +
                                 std::to_string(i + 1) + " of " +
                                 std::to_string(entries.size()) + " " + why);
    }
    out.push_back({std::string(entry), HideEntry(entry)});
  }
  return out;
}

}  // namespace pub
