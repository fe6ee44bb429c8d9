// The rate-report binary: its arguments, exit statuses and messages, where
// the page goes, and reading a store that crawls are writing.
#include <sqlite3.h>
#include <sys/stat.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "report/test_support.h"
#include "testutil/testutil.h"

namespace {

using report::testing::MakeStore;

testutil::ProcResult Report(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {RATE_REPORT};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv, {{"TZ", "America/Santo_Domingo"}});
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  closedir(d);
  return out;
}

class RateReportCli : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.File("rates.db");
    MakeStore(store_, {{"banco popular", "bpd", 58.1, 59.2, "2024-02-01 10:00:00"},
                       {"banco popular", "bpd", 58.3, 59.4, "2024-02-03 12:00:00"}});
  }
  testutil::TempDir dir_;
  std::string store_;
};

TEST_F(RateReportCli, RefusalsOneLineWithTheirStatus) {
  const std::string missing = dir_.File("missing.db");
  const std::string text = dir_.File("notes.txt");
  testutil::WriteFile(text, "these are not the rates you are looking for, not a database at all");
  const std::string empty = dir_.File("empty.db");
  testutil::WriteFile(empty, "");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{}, 2, "DBURI is required"},
      {{store_, "extra"}, 2, "extra"},
      {{"--bogus", store_}, 2, "--bogus"},
      {{"--since", "2024-02-30", store_}, 2, "--since: not a date (YYYY-MM-DD): 2024-02-30"},
      {{"--until", "yesterday", store_}, 2, "--until: not a date (YYYY-MM-DD): yesterday"},
      {{"--since", "2024-02-10", "--until", "2024-02-01", store_}, 2,
       "--since 2024-02-10 is after --until 2024-02-01"},
      {{"--since"}, 2, "--since"},
      {{missing}, 2, "cannot read the store " + missing + ": unable to open database file"},
      {{dir_.path()}, 2, "cannot read the store"},
      {{text}, 2, "file is not a database"},
      {{empty}, 2, "not a rate store: no histories table"},
      {{store_ + "?_txlock=bogus"}, 2, "unknown _txlock \"bogus\""},
      {{store_ + "?vfs=a&vfs=b"}, 2, "conflicting vfs query parameters"},
      {{store_ + "?_pragma=no_such_thing("}, 2, "cannot read the store"},
      {{store_ + "?_pragma=journal_mode(WAL)"}, 2, "readonly database"},
      {{"file:" + store_ + "?mode=rwc"}, 2, "cannot read the store"},
      {{"--out", dir_.File("no/such/dir/rates.html"), store_}, 1, "cannot create"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    testutil::ProcResult r = Report(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    EXPECT_EQ(r.err.rfind("rate-report: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(Entries(dir_.path()), (std::set<std::string>{"rates.db", "notes.txt", "empty.db"}));
  EXPECT_EQ(testutil::ReadFile(empty), "");
}

TEST_F(RateReportCli, HelpPrintsUsage) {
  for (const char* flag : {"--help", "-h"}) {
    testutil::ProcResult r = Report({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    for (const char* word : {"Usage", "--since", "--until", "--out", "DBURI"}) {
      EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
    }
  }
}

TEST_F(RateReportCli, PageToStandardOutputOrFile) {
  testutil::ProcResult r = Report({store_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(r.out.find("banco popular"), std::string::npos);

  const std::string page = dir_.File("rates.html");
  testutil::WriteFile(page, "an older page");
  const mode_t old = umask(022);
  r = Report({"--out", page, "--since", "2024-02-01", store_});
  umask(old);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string written = testutil::ReadFile(page);
  EXPECT_EQ(written.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(written.substr(written.size() - 8), "</html>\n");
  EXPECT_NE(written.find("banco popular"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // readable by a web server
  EXPECT_EQ(Entries(dir_.path()), (std::set<std::string>{"rates.db", "rates.html"}));
}

TEST_F(RateReportCli, NeverWritesTheStore) {
  const std::string before = testutil::ReadFile(store_);
  for (const std::string& uri :
       {store_, "file:" + store_ + "?mode=ro", store_ + "?_pragma=busy_timeout(10000)"}) {
    testutil::ProcResult r = Report({uri});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(testutil::ReadFile(store_), before);
  EXPECT_EQ(Entries(dir_.path()), (std::set<std::string>{"rates.db"}));
}

// A crawl in WAL mode holds its connection open with a write transaction
// in progress: the report reads the last committed state without waiting.
TEST_F(RateReportCli, ReadsWhileACrawlWritesInWalMode) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(store_.c_str(), &writer), SQLITE_OK);
  auto exec = [&](const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(writer, sql, nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  };
  exec("PRAGMA journal_mode=WAL");
  exec("BEGIN IMMEDIATE");
  exec("INSERT INTO institutions (name, short_name, created) VALUES ('pending', 'p', "
       "'2024-02-04 00:00:00')");
  exec("INSERT INTO histories (name_id, compra, venta, parser, parsed) VALUES "
       "(last_insert_rowid(), 57.0, 58.0, 'inf', '2024-02-04 10:00:00')");
  exec("INSERT INTO histories (name_id, compra, venta, parser, parsed) VALUES "
       "(1, 58.9, 59.9, 'bpd', '2024-02-04 11:00:00')");

  for (const std::string& uri : {store_, "file:" + store_ + "?mode=ro",
                                 store_ + "?_pragma=busy_timeout(10000)&_pragma=journal_mode(WAL)"}) {
    SCOPED_TRACE(uri);
    testutil::ProcResult r = Report({uri});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("banco popular"), std::string::npos);
    EXPECT_EQ(r.out.find("pending"), std::string::npos);
    EXPECT_NE(r.out.find("<data value=\"58.3\">"), std::string::npos);
    EXPECT_EQ(r.out.find("<data value=\"58.9\">"), std::string::npos);
  }

  exec("COMMIT");
  testutil::ProcResult r = Report({store_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("pending"), std::string::npos);
  EXPECT_NE(r.out.find("<data value=\"58.9\">"), std::string::npos);
  sqlite3_close(writer);
}

}  // namespace
