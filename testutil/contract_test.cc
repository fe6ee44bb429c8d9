// The subject's schemas (docs/contract) against the messages the crawler
// sends and against drifts of them: each drift is refused, so a test that
// receives one fails.
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testutil/contract.h"
#include "testutil/testutil.h"

namespace testutil {
namespace {

const char kFirst[] =
    R"({"message":"add new institution","data":{"before":{"name":"","parsed":"0001-01-01T00:00:00Z"},)"
    R"("after":{"name":"asociacion popular de ahorros y prestamos","compra":58.5,"venta":59.1,)"
    R"("parser":"apap","parsed":"2024-02-09T14:05:07.1234567Z"}},"error":null})";
const char kChange[] =
    R"({"message":"change registered","data":{"before":{"name":"asociacion popular de ahorros y prestamos",)"
    R"("compra":58.5,"venta":59.1,"parser":"apap","parsed":"2024-02-09T14:05:07Z"},)"
    R"("after":{"name":"asociacion popular de ahorros y prestamos","compra":58.6,"venta":59.1,)"
    R"("parser":"apap","parsed":"2024-02-09T15:05:09.5Z"}},"error":null})";

// `from` replaced by `to` in `text`, which must hold it.
std::string Drift(const std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos) return text;
  return text.substr(0, at) + to + text.substr(at + from.size());
}

TEST(Contract, MessagesAsTheCrawlerSendsThemPass) {
  ExpectFollowContract({
      kFirst,
      kChange,
      // A zero figure and an empty parser are left out; a whole second has
      // no fraction.
      Drift(Drift(kFirst, R"("compra":58.5,)", ""), R"(,"parser":"apap")", ""),
      Drift(kChange, "15:05:09.5Z", "15:05:09Z"),
      // Escapes as the encoder writes them, exponent notation.
      Drift(kFirst, "asociacion popular", R"(banco \u0026 \u003cco\u003e \ufffd)"),
      Drift(kFirst, "58.5", "1.5e+21"),
      "",  // a record that could not be encoded
  });
}

TEST(Contract, DriftsAreRefused) {
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"another message text", Drift(kFirst, "add new institution", "new institution")},
      {"an error that is not null", Drift(kChange, R"("error":null)", R"("error":"x")")},
      {"no error member", Drift(kChange, R"(,"error":null)", "")},
      {"a member more", Drift(kChange, R"("error":null)", R"("error":null,"id":1)")},
      {"a record's member renamed", Drift(kChange, R"("compra":58.6)", R"("buy":58.6)")},
      {"a record without its name", Drift(kFirst, R"("name":"asociacion popular de ahorros y prestamos",)", "")},
      {"a zero figure written", Drift(kFirst, "58.5", "0")},
      {"a figure as text", Drift(kFirst, "58.5", "\"58.5\"")},
      {"an empty parser written", Drift(kFirst, R"("apap")", R"("")")},
      {"a time with an offset", Drift(kFirst, "14:05:07.1234567Z", "10:05:07.1234567-04:00")},
      {"a time with a trailing zero", Drift(kChange, "15:05:09.5Z", "15:05:09.50Z")},
      {"a time in the store's form", Drift(kFirst, "2024-02-09T14:05:07.1234567Z", "2024-02-09 14:05:07")},
      {"a stored time with a fraction", Drift(kChange, "14:05:07Z", "14:05:07.25Z")},
      {"a first sighting with a record before",
       Drift(kFirst, R"("before":{"name":"")", R"("before":{"name":"x")")},
      {"not a number", Drift(kFirst, "58.5", "NaN")},
      {"a key twice", Drift(kFirst, R"("venta":59.1)", R"("venta":59.1,"venta":59.2)")},
      {"not JSON", "add new institution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NONFATAL_FAILURE(ExpectFollowContract({kFirst, c.payload}), "contract");
  }
}

// The AsyncAPI document's examples are messages the schemas take.
TEST(Contract, AsyncApiExamplesFollowTheSchemas) {
  const ProcResult r = testutil::Run(
      {"/usr/bin/python3", SourceDir() + "/docs/contract/check.py", "--examples"}, {},
      std::chrono::minutes(1));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace testutil
