// The strict number parse never crashes, and what it accepts in plain
// decimal form reads the same as the C library's conversion.
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bpd/bpd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  base::Result<double> r = bpd::ParseNumber(text);
  if (!r.ok()) {
    if (r.status.message().empty()) __builtin_trap();
    return 0;
  }
  bool plain = !text.empty();
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
          c == '+' || c == 'e' || c == 'E')) {
      plain = false;
    }
  }
  if (plain) {
    const double want = std::strtod(text.c_str(), nullptr);
    if (!(want == r.value || (std::isnan(want) && std::isnan(r.value)))) __builtin_trap();
    if (std::isinf(r.value)) __builtin_trap();  // overflow is an error
  }
  return 0;
}
