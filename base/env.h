// The process environment.
#ifndef BASE_ENV_H_
#define BASE_ENV_H_

#include <cstdlib>
#include <string>

namespace base {

// The value of the variable `name`; an unset variable reads as "".
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace base

#endif  // BASE_ENV_H_
