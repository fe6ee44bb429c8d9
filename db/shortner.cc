// The short codes stored beside institution names.
#include <array>
#include <utility>
#include <vector>

#include "base/text.h"
#include "db/internal.h"

namespace db {
namespace {

// The first character of `word`, whole.
void AppendInitial(std::string* out, std::string_view word) {
  out->append(base::Utf8Prefix(word, 1));
}

}  // namespace

// Tries the fixed codes first, then builds a code according to the number of words. The table is
// matched in lower case, but built codes keep the name's own case: "Banco Popular" gives "bpd",
// while "Banco Uno" gives "BUn".
std::string shortner(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 13> kCodes = {{
      {"banreservas", "brd"},
      {"banco popular", "bpd"},
      {"banco santa cruz", "bsc"},
      {"imbert y balbuena", "imb"},
      {"banco lopez de haro", "blh"},
      {"banco activo dominicana", "bacd"},
      {"banco central dominicano", "bcd"},
      {"scotiabank cambio online", "scline"},
      {"banco hipotecario dominicano", "bhd"},
      {"asociacion cibao de ahorros y prestamos", "acap"},
      {"asociacion peravia de ahorros y prestamos", "apeap"},
      {"asociacion popular de ahorros y prestamos", "apap"},
      {"asociacion la nacional de ahorros y prestamos", "alnap"},
  }};
  if (name.empty()) return "";
  const std::string lower = base::ToLower(name);
  for (const auto& [known, code] : kCodes) {
    if (lower == known) return std::string(code);
  }

  std::vector<std::string_view> words;
  for (size_t start = 0;;) {
    const size_t sp = name.find(' ', start);
    // On the last word sp is npos, and substr clamps the huge count to the end of the name.
    // Adjacent spaces yield an empty word that still counts, so "a  b" has three words and becomes
    // "ab".
    words.push_back(name.substr(start, sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  std::string code;
  switch (words.size()) {
    case 1:
      return std::string(name);
    case 2:
      // An empty first word or a short second one gives a shorter code.
      AppendInitial(&code, words[0]);
      code += base::Utf8Prefix(words[1], 2);
      return code;
    case 3:
      for (std::string_view w : words) AppendInitial(&code, w);
      return code;
    default:
      // Names of four words or more get a code only through kCodes.
      return "n/a";
  }
}

}  // namespace db
