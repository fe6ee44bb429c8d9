// Reading the data source text: the "?" split and the query parameters.
#include "db/source.h"

#include <cctype>

#include "base/json.h"

namespace db {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)); }

// Needs a digit that IsHex accepted. Letters fold to lower case first, so 'F' gives 5 + 10 = 15.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

base::Status QueryUnescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // Both digits must lie inside the text, so "%4" at the end fails. The length test comes
      // first and keeps the two reads in range.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return base::Status::Error("invalid URL escape " +
                                   base::Quote(s.substr(i, 3)));
      }
      out->push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 3;
    } else {
      out->push_back(s[i] == '+' ? ' ' : s[i]);
      ++i;
    }
  }
  return base::Status();
}

// The first value of `key`, or the empty text.
std::string First(const QueryParams& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

// Parameters the engine itself reads in a "file:" URI.
bool EngineParameter(const std::string& key) {
  for (const char* k : {"vfs", "mode", "cache", "psow", "nolock", "immutable", "modeof"}) {
    if (key == k) return true;
  }
  return false;
}

// The path of a "file:" URI as the engine reads it: an empty or
// "localhost" authority, %XX escapes decoded, up to the query or fragment.
// Empty when it cannot be read.
std::string UriPath(std::string_view uri) {
  // The caller has checked for "file:", whose five characters are dropped here.
  std::string_view rest = uri.substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (!authority.empty() && authority != "localhost") return "";
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // The cut comes before decoding, so an escaped "%3F" becomes a '?' in the path instead of ending
  // it.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // Unlike in QueryUnescape, a malformed escape is copied as it stands rather than refused, and
    // '+' stays '+'.
    if (rest[i] == '%' && i + 2 < rest.size() && IsHex(rest[i + 1]) && IsHex(rest[i + 2])) {
      path.push_back(static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  return path;
}

std::string AsciiLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Adds to what `out` already holds and goes on past a bad part, so good parts after it are kept
// too. The error returned is the semicolon one wherever it occurs, else the first bad escape.
base::Status ParseQuery(std::string_view query, QueryParams* out) {
  base::Status err;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tested on the raw text, so a value can still carry a semicolon as %3B.
    if (part.find(';') != std::string_view::npos) {
      // This one outweighs an earlier bad escape.
      err = base::Status::Error("invalid semicolon separator in query");
      continue;
    }
    if (part.empty()) continue;
    // Without '=' the whole part is the key and the value is empty: "vfs" alone gives that key one
    // empty value.
    const size_t eq = part.find('=');
    std::string key, value;
    base::Status s = QueryUnescape(part.substr(0, eq), &key);
    if (s.ok() && eq != std::string_view::npos) {
      s = QueryUnescape(part.substr(eq + 1), &value);
    }
    if (!s.ok()) {
      if (err.ok()) err = s;
      continue;
    }
    (*out)[key].push_back(value);
  }
  return err;
}

base::Result<Source> ParseSource(std::string_view dburi) {
  Source s;
  s.name = std::string(dburi);
  if (dburi.empty()) {
    s.warnings.push_back(
        "warning: DBURI is empty: the store is a temporary database, dropped when the run "
        "ends");
  }
  const bool uri = dburi.substr(0, 5) == "file:";
  const size_t pos = dburi.find('?');
  // A '?' in first place has no name before it, so it starts no query: "?x" is taken whole as the
  // file name.
  if (pos == std::string_view::npos || pos < 1) {
    s.file = uri ? UriPath(dburi) : s.name;
    if (s.file == ":memory:") s.file.clear();
    return s;
  }

  // A plain path loses its query; a URI keeps it, because the engine reads parameters such as mode
  // from the name itself.
  if (!uri) s.name = std::string(dburi.substr(0, pos));
  QueryParams q;
  if (base::Status st = ParseQuery(dburi.substr(pos + 1), &q); !st.ok()) return st;
  for (const auto& [key, values] : q) {
    // After a plain path the engine's parameters are cut off with the query, so "a.db?mode=ro"
    // draws a warning.
    if (key == "vfs" || key == "_pragma" || key == "_time_format" || key == "_txlock" ||
        (uri && EngineParameter(key))) {
      continue;
    }
    s.warnings.push_back("warning: DBURI parameter " + base::Quote(key) +
                         " is not known and is ignored");
  }

  if (auto it = q.find("vfs"); it != q.end()) {
    for (const std::string& v : it->second) {
      // Repeating one value is accepted, as is an empty one ahead of the real one; "vfs=a&vfs=b"
      // fails with the list [a b].
      if (!s.vfs.empty() && s.vfs != v) {
        std::string list = "[";
        for (size_t i = 0; i < it->second.size(); ++i) {
          if (i) list += " ";
          list += it->second[i];
        }
        return base::Status::Error("conflicting vfs query parameters: " + list + "]");
      }
      s.vfs = v;
    }
  }
  if (const std::string v = First(q, "_time_format"); !v.empty() && v != "sqlite") {
    return base::Status::Error("unknown _time_format " + base::Quote(v));
  }
  if (const std::string v = First(q, "_txlock"); !v.empty()) {
    // Case does not matter: "IMMEDIATE" gives "BEGIN immediate". An absent or empty value leaves
    // the default set in Source.
    const std::string lower = AsciiLower(v);
    if (lower != "deferred" && lower != "immediate" && lower != "exclusive") {
      return base::Status::Error("unknown _txlock " + base::Quote(v));
    }
    s.begin = "BEGIN " + lower;
  }
  if (auto it = q.find("_pragma"); it != q.end()) s.pragmas = it->second;
  if (!uri) {
    s.file = s.name;
  } else if (const std::string mode = First(q, "mode"); mode.empty() || mode == "rwc") {
    s.file = UriPath(dburi);
  }
  // An in-memory database has no file to make. UriPath also reduces "file::memory:?cache=shared"
  // to this name.
  if (s.file == ":memory:") s.file.clear();
  return s;
}

}  // namespace db
