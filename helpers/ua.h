// The mobile user agent every reader's page presents.
#ifndef HELPERS_UA_H_
#define HELPERS_UA_H_

#include <functional>
#include <string>

namespace helpers {

// A random mobile user-agent text: a phone or tablet system, never a
// desktop one.
std::string NewMobileUA();
// The same, with the draws taken from `draw(n)`, which gives 0..n-1.
std::string NewMobileUA(const std::function<int(int)>& draw);

}  // namespace helpers

#endif  // HELPERS_UA_H_
