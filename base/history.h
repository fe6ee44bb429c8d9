// One institution's figures at one moment, as the readers produce them and
// the store keeps them.
#ifndef BASE_HISTORY_H_
#define BASE_HISTORY_H_

#include <string>

#include "base/time.h"

namespace base {

struct History {
  std::string Name;    // lower case, as every reader gives it
  double Compra = 0;   // buy figure
  double Venta = 0;    // sell figure
  std::string Parser;  // tag of the reader that produced it
  Time Parsed;         // taken in UTC by the readers
};

}  // namespace base

#endif  // BASE_HISTORY_H_
