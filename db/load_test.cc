// Many crawls at once against one database file: every change is stored
// and announced exactly once, and the file stays sound.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pub/pub.h"
#include "testutil/testutil.h"

namespace db {
namespace {

using Rows = std::vector<std::vector<std::string>>;

constexpr int kProcesses = 9;
constexpr int kRecords = 100;
// store_tool's load: four institutions, 25 records each, whose figures
// change on every second record: 13 changes per institution.
constexpr int kChangesPerProcess = 4 * 13;

TEST(ManyCrawls, EveryChangeStoredOnce) {
  testutil::TempDir dir;
  testutil::NatsServer nats;
  testutil::Subscriber sub(nats.port(), pub::kSubject);
  const std::string path = dir.File("shared.db");
  const std::string dburi = path + "?_pragma=busy_timeout(10000)&_pragma=journal_mode(WAL)&_txlock=immediate";

  // All start together on a file that does not exist yet.
  std::vector<std::unique_ptr<testutil::Child>> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(std::make_unique<testutil::Child>(
        std::vector<std::string>{STORE_TOOL, "load", "p" + std::to_string(i),
                                 std::to_string(kRecords)},
        testutil::EnvChanges{{"DBURI", dburi}, {"NATSURI", nats.url()}}));
  }
  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE("process " + std::to_string(i));
    testutil::ProcResult r = children[i]->Wait(std::chrono::minutes(3));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    int errors = 0;
    for (const nlohmann::json& line : r.JSONLines()) {
      if (line["level"] != "ERROR") continue;
      // The first sighting of each institution, and nothing else.
      EXPECT_EQ(line["msg"], "getting latest") << line.dump();
      ++errors;
    }
    EXPECT_EQ(errors, 4);
  }

  EXPECT_EQ(testutil::Query(path, "PRAGMA integrity_check"), (Rows{{"ok"}}));
  const Rows per_parser = testutil::Query(
      path, "SELECT parser, count(*), count(DISTINCT name_id || ' ' || compra) "
            "FROM histories GROUP BY parser ORDER BY parser");
  ASSERT_EQ(per_parser.size(), static_cast<size_t>(kProcesses));
  for (const auto& row : per_parser) {
    EXPECT_EQ(row[1], std::to_string(kChangesPerProcess)) << row[0];
    EXPECT_EQ(row[2], std::to_string(kChangesPerProcess)) << row[0];
  }
  // One institution row per reader and name: no leftovers of failed tries.
  EXPECT_EQ(testutil::Query(path, "SELECT count(*) FROM institutions"),
            (Rows{{std::to_string(kProcesses * 4)}}));
  EXPECT_EQ(testutil::Query(path, "SELECT count(*) FROM histories h LEFT JOIN "
                                  "institutions i ON h.name_id = i.id WHERE i.id IS NULL"),
            (Rows{{"0"}}));
  const size_t want = kProcesses * kChangesPerProcess;
  EXPECT_EQ(sub.Wait(want, std::chrono::seconds(30)).size(), want);
  EXPECT_EQ(sub.Settle().size(), want);
}

}  // namespace
}  // namespace db
