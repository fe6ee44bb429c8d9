// The JSON writer's output always parses as JSON and keeps the text: valid
// UTF-8 comes back unchanged, and a record encodes to an object or fails.
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "fuzz/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (base::Escape mode : {base::Escape::kMessage, base::Escape::kLog}) {
    std::string out;
    base::AppendJSONString(&out, text, mode);
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_string()) __builtin_trap();
    if (ValidUTF8(text) && j.get<std::string>() != text) __builtin_trap();
    if (mode == base::Escape::kMessage &&
        out.find_first_of("<>&") != std::string::npos) {
      __builtin_trap();
    }
  }
  if (size >= 16) {
    double a, b;
    std::memcpy(&a, data, 8);
    std::memcpy(&b, data + 8, 8);
    uint64_t when;
    std::memcpy(&when, data, 8);
    // Seconds from 1970 reaching past year 10000 either way, and a fraction.
    const int64_t secs = static_cast<int64_t>(when % 800000000000ULL) - 400000000000LL;
    base::History h{text.substr(16), a, b, text.substr(16, 3),
                    base::Time::FromUnix(secs, static_cast<int32_t>(when % 1000000000))};
    std::string out;
    if (base::AppendHistoryJSON(&out, h, base::Escape::kMessage).ok()) {
      auto j = nlohmann::json::parse(out, nullptr, false);
      if (!j.is_object() || !j.contains("name") || !j.contains("parsed")) __builtin_trap();
      if (j.contains("compra") && j["compra"].get<double>() != a) __builtin_trap();
      if (j.contains("venta") && j["venta"].get<double>() != b) __builtin_trap();
    } else if (!out.empty()) {
      __builtin_trap();
    }
  }
  return 0;
}
