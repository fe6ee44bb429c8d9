// Normalize never fails and never gives a negative figure; the Unicode
// helpers always give valid UTF-8.
#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "fuzz/utf8.h"
#include "helpers/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const double v = helpers::Normalize(text);
  if (std::isnan(v) || v < 0) __builtin_trap();
  if (!ValidUTF8(helpers::RemoveAccent(text))) __builtin_trap();
  const std::string lower = helpers::ToLower(text);
  if (!ValidUTF8(lower)) __builtin_trap();
  if (helpers::ToLower(lower) != lower) __builtin_trap();
  return 0;
}
