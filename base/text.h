// Text operations shared by several modules.
#ifndef BASE_TEXT_H_
#define BASE_TEXT_H_

#include <string>
#include <string_view>

namespace base {

// Unicode simple lower-case mapping of each character; invalid UTF-8 bytes
// become U+FFFD.
std::string ToLower(std::string_view str);

}  // namespace base

#endif  // BASE_TEXT_H_
