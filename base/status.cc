/*
 * Joins the caller's text and strerror's description into one error Status.
 */
#include "base/status.h"

#include <cstring>

namespace base {

Status ErrnoError(std::string_view what, int err) {
  return Status::Error(std::string(what) + ": " + std::strerror(err));
}

}  // namespace base
