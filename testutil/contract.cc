#include "testutil/contract.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testutil/testutil.h"

namespace testutil {

void ExpectFollowContract(const std::vector<std::string>& payloads) {
  if (payloads.empty()) return;
  std::string text;
  try {
    text = nlohmann::json(payloads).dump();
  } catch (const nlohmann::json::exception& e) {  // a payload that is no UTF-8
    ADD_FAILURE() << "a message that is not UTF-8 breaks the subject's contract: " << e.what();
    return;
  }
  TempDir dir;
  const std::string file = dir.File("payloads.json");
  WriteFile(file, text);
  const ProcResult r =
      Run({"/usr/bin/python3", SourceDir() + "/docs/contract/check.py", file}, {},
          std::chrono::minutes(2));
  EXPECT_EQ(r.exit_code, 0) << "messages that break the subject's contract (docs/contract):\n"
                            << r.out << r.err;
}

}  // namespace testutil
