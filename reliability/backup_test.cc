// The store as an operator backs it up (docs/operations.md, "Backup"): its
// main file alone once a run has ended, and the online backup with the
// sqlite3 shell taken over and over while a crawl of the general table
// writes its rows.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Crawl;
using testutil::ProcResult;
using testutil::Reading;

// The store in WAL mode, as the shipped settings file opens it.
std::string WalUri(const std::string& path) {
  return path + "?_pragma=busy_timeout(10000)&_pragma=journal_mode(WAL)&_txlock=immediate";
}

// The documented online backup of `db` into `to`.
ProcResult Backup(const std::string& db, const std::string& to) {
  return testutil::Run({SQLITE3, "-cmd", ".timeout 10000", db, ".backup '" + to + "'"}, {},
                       std::chrono::minutes(1));
}

bool HasHistories(const std::string& db) {
  return !testutil::Query(db, "SELECT 1 FROM sqlite_master WHERE name = 'histories'").empty();
}

// A run closes the store: its WAL is checkpointed into the main file, so
// a copy of that file alone is the whole store.
TEST(StoreBackup, MainFileAloneHoldsTheStoreOnceARunEnded) {
  Crawl crawl;
  for (int run = 0; run < 2; ++run) {
    const ProcResult r = crawl.Run(std::nullopt, {{"GENERAL", crawl.url("/inf/sample.html")},
                                                  {"DBURI", WalUri(crawl.db_path())}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  const std::string wal = crawl.db_path() + "-wal";
  EXPECT_FALSE(fs::exists(wal) && fs::file_size(wal) > 0) << fs::file_size(wal) << " bytes in the WAL";
  const std::string copy = crawl.dir().File("copy.db");
  fs::copy_file(crawl.db_path(), copy);
  ASSERT_TRUE(HasHistories(copy));
  const std::vector<Reading> stored = testutil::StoredReadings(crawl.db_path());
  EXPECT_GT(stored.size(), 10u);
  EXPECT_EQ(testutil::StoredReadings(copy), stored);
}

// A backup every 0.1 s while a crawl stores the table row by row: each is
// a whole database holding the rows of the run up to some point, in
// order, and rate-report reads each.
TEST(StoreBackup, OnlineBackupDuringACrawlHoldsAConsistentPrefix) {
  Crawl crawl;
  testutil::TempDir backups;
  std::atomic<bool> done{false};
  std::vector<std::string> taken;
  std::vector<std::string> failed;
  std::thread backer([&] {
    for (int i = 0; !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The shell would make the file: wait for the crawler to.
      if (!fs::exists(crawl.db_path())) continue;
      const std::string to = backups.File("b" + std::to_string(i) + ".db");
      const ProcResult b = Backup(crawl.db_path(), to);
      if (b.exit_code == 0) {
        taken.push_back(to);
      } else {
        failed.push_back(b.out + b.err);
      }
    }
  });
  const ProcResult r = crawl.Run(std::nullopt, {{"GENERAL", crawl.url("/inf/sample.html")},
                                                {"DBURI", WalUri(crawl.db_path())}});
  done = true;
  backer.join();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(failed.empty()) << failed.size() << " backups failed, the first: " << failed.front();

  const std::vector<Reading> stored = testutil::StoredReadings(crawl.db_path());
  ASSERT_GT(stored.size(), 10u);
  ASSERT_FALSE(taken.empty());
  size_t with_rows = 0;
  size_t last_count = static_cast<size_t>(-1);
  for (const std::string& b : taken) {
    SCOPED_TRACE(b);
    EXPECT_EQ(testutil::Query(b, "PRAGMA integrity_check"),
              (std::vector<std::vector<std::string>>{{"ok"}}));
    if (!HasHistories(b)) continue;
    const std::vector<Reading> held = testutil::StoredReadings(b);
    ASSERT_LE(held.size(), stored.size());
    EXPECT_EQ(held, std::vector<Reading>(stored.begin(), stored.begin() + held.size()));
    if (!held.empty()) ++with_rows;
    if (held.size() == last_count) continue;  // the report of this prefix was read
    last_count = held.size();
    const ProcResult report = testutil::Run({RATE_REPORT, "--format", "csv", b}, {});
    ASSERT_EQ(report.exit_code, 0) << report.err;
    // A header line, then one per stored change.
    EXPECT_EQ(report.Lines().size(), held.size() + 1) << report.out;
  }
  // Not all taken before the first row.
  EXPECT_GT(with_rows, 0u);
}

}  // namespace
