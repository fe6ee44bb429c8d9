// The data source text is read without a crash, and an accepted one keeps
// its rules: the "?" split, one of the three transaction starts.
#include <cctype>
#include <cstdint>
#include <string>

#include "db/source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  db::QueryParams params;
  (void)db::ParseQuery(text, &params);  // only that it returns
  base::Result<db::Source> r = db::ParseSource(text);
  if (!r.ok()) {
    if (r.status.message().empty()) __builtin_trap();
    return 0;
  }
  const size_t q = text.find('?');
  const bool split = q != std::string::npos && q >= 1;
  const bool uri = text.rfind("file:", 0) == 0;
  const std::string want = split && !uri ? text.substr(0, q) : text;
  if (r.value.name != want) __builtin_trap();
  std::string b = r.value.begin;
  for (char& c : b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (b != "BEGIN DEFERRED" && b != "BEGIN IMMEDIATE" && b != "BEGIN EXCLUSIVE") {
    __builtin_trap();
  }
  if (!split && !r.value.pragmas.empty()) __builtin_trap();
  return 0;
}
