// Environments of child processes, as lists of "NAME=value" entries.
#ifndef PROC_ENVIRONMENT_H_
#define PROC_ENVIRONMENT_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proc {

// Changes to an environment: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// This process's environment as it is now.
std::vector<std::string> CurrentEnvironment();

// `env` with `changes` applied; the changed variables come last.
std::vector<std::string> ChangeEnvironment(const std::vector<std::string>& env,
                                           const EnvChanges& changes);

// The value of `name` in `env`, or nullopt when it is not there.
std::optional<std::string> Lookup(const std::vector<std::string>& env, std::string_view name);

}  // namespace proc

#endif  // PROC_ENVIRONMENT_H_
