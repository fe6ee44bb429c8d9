/*
 * Builds and searches flat lists of "NAME=value" strings, copying entries so that no result points
 * into environ.
 */
#include "proc/environment.h"

extern char** environ;

namespace proc {

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> ChangeEnvironment(const std::vector<std::string>& env,
                                           const EnvChanges& changes) {
  std::vector<std::string> out;
  for (const std::string& kv : env) {
    // An entry without '=' counts as all name: find gives npos and substr then takes the whole
    // string.
    if (!changes.count(kv.substr(0, kv.find('=')))) out.push_back(kv);
  }
  for (const auto& [k, v] : changes) {
    if (v) out.push_back(k + "=" + *v);
  }
  return out;
}

std::optional<std::string> Lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& kv : env) {
    // The size test comes first to keep the index in range; "AB=long" fails for "A" because 'B'
    // stands where '=' must.
    if (kv.size() > name.size() && kv[name.size()] == '=' && kv.starts_with(name)) {
      return kv.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace proc
