#include "cmd/crawler/run_name.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "base/json.h"
#include "base/log.h"

namespace crawler {
namespace {

// Room for the name in a file name of its own, with the prefix and the
// suffix around it, far below any file system's limit.
constexpr size_t kMaxName = 64;
constexpr size_t kKeptWhenCut = 40;

bool Plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 64-bit FNV-1a.
uint64_t Hash(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A WHO other than the general table's own names that picked it.
bool NamesNoTask(std::string_view who, std::string_view task) {
  return task == "inf" && !who.empty() && who != "inf";
}

std::string Safe(std::string_view who) {
  std::string out;
  for (char c : who) {
    if (Plain(c)) {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "_%02x", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  if (out.size() <= kMaxName) return out;
  char hash[24];
  std::snprintf(hash, sizeof hash, "_%016llx", static_cast<unsigned long long>(Hash(who)));
  return out.substr(0, kKeptWhenCut) + hash;
}

}  // namespace

std::string NameRun(std::string_view who, std::string_view task) {
  if (!NamesNoTask(who, task)) return std::string(task);
  return Safe(who);
}

void SayWhoNamesNoTask(std::string_view who, std::string_view task) {
  if (!NamesNoTask(who, task)) return;
  base::WriteOut(STDERR_FILENO, "WHO " + base::Quote(who) +
                                    " names no task: running the general table (inf)\n");
}

}  // namespace crawler
