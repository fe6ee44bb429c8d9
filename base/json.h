// The JSON text forms the crawler writes byte for byte: log lines, the
// change messages on the bus, and the printed form of a record in error
// texts.
#ifndef BASE_JSON_H_
#define BASE_JSON_H_

#include <string>
#include <string_view>

#include "base/history.h"
#include "base/status.h"

namespace base {

// How strings are escaped. kMessage also writes < > & as \u003c \u003e
// \u0026; kLog leaves them as they are. Both write control bytes, U+2028,
// U+2029 and invalid UTF-8 (as \ufffd) escaped.
enum class Escape { kMessage, kLog };

// Appends `s` as a JSON string, quotes included.
void AppendJSONString(std::string* out, std::string_view s, Escape mode);

// Appends the shortest decimal text that reads back as `v`: plain notation
// for magnitudes in [1e-6, 1e21), exponent notation otherwise (1e-7,
// 1.5e+21). Fails, appending nothing, for NaN and infinities.
Status AppendJSONNumber(std::string* out, double v);

// Appends the JSON object of a record: "name" always, "compra" and "venta"
// unless zero, "parser" unless empty, "parsed" always. Fails for a figure
// that is not finite or a year outside 0..9999; `out` is then unchanged.
Status AppendHistoryJSON(std::string* out, const History& h, Escape mode);

// The record as error texts print it:
// &{name 0 58.5 apap 2024-02-08 23:08:26.1234567 +0000 UTC}
std::string PrintHistory(const History& h);

// A float as error texts print it: shortest form, exponent from 1e6 up and
// below 1e-4 (1.5e+06, 5e-05), +Inf, -Inf, NaN.
std::string PrintFloat(double v);

// A text in double quotes with Go-style escapes, for error messages.
std::string Quote(std::string_view s);

}  // namespace base

#endif  // BASE_JSON_H_
