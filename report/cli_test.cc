// The rate-report binary: its arguments, exit statuses and messages, where
// the page goes, and reading a store that crawls are writing.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/version.h"
#include "report/fixture.h"
#include "report/test_support.h"
#include "testutil/testutil.h"

namespace {

using report::testing::MakeStore;

// Runs the built program as a child process, with `args` after its path. TZ is pinned so that
// dates given without a zone mean the same moments on every machine.
testutil::ProcResult Report(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {RATE_REPORT};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv, {{"TZ", "America/Santo_Domingo"}});
}

// A set, because readdir gives names in no fixed order. Dot files other than . and .. are kept, so
// a hidden temporary file left behind fails a comparison too.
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

// Gives each test its own directory holding one file, rates.db, with two changes of one
// institution. The tests that list the directory count on nothing else being there at the start.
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

// Status 2 stands for a command line or a store the program cannot use, 1 for a page it cannot
// create. Every case must also leave standard output empty, so a caller piping the page never gets
// half of one.
TEST_F(RateReportCli, RefusalsOneLineWithTheirStatus) {
  const std::string missing = dir_.File("missing.db");
  const std::string text = dir_.File("notes.txt");
  testutil::WriteFile(text, "these are not the rates you are looking for, not a database at all");
  const std::string empty = dir_.File("empty.db");
  testutil::WriteFile(empty, "");
  struct Case {
    std::vector<std::string> args;
    int status;
    // A fragment the message must hold, not the whole line: texts such as the current time differ
    // from run to run.
    std::string says;
  } cases[] = {
      {{}, 2, "DBURI is required"},
      {{store_, "extra"}, 2, "extra"},
      {{"--bogus", store_}, 2, "--bogus"},
      {{"--since", "2024-02-30", store_}, 2, "--since: not a date (YYYY-MM-DD) or a time (YYYY-MM-DDTHH:MM): 2024-02-30"},
      {{"--until", "yesterday", store_}, 2, "--until: not a date (YYYY-MM-DD) or a time (YYYY-MM-DDTHH:MM): yesterday"},
      {{"--since", "2024-02-01T25:00", store_}, 2, "--since: not a date"},
      // A window that starts after now holds nothing there could be.
      {{"--since", "2999-01-01", store_}, 2, "--since 2999-01-01 is later than now ("},
      {{"--since", "2999-01-01", "--format", "csv", store_}, 2, "is later than now"},
      {{"--since", "2024-02-03T12:00", "--until", "2024-02-03T12:00", store_}, 2,
       "--since 2024-02-03T12:00 is after --until 2024-02-03T12:00"},
      {{"--format", "xml", store_}, 2, "--format: xml not in {html,csv,json}"},
      {{"--y-scale", "log", store_}, 2, "--y-scale"},
      {{"--format", "csv", "--highlight", "banco popular", store_}, 2,
       "--highlight shapes the html page only, not --format csv"},
      {{"--format", "json", "--metrics", dir_.path(), store_}, 2,
       "--metrics shapes the html page only, not --format json"},
      {{"--format", "csv", "--y-scale", "own", store_}, 2, "--y-scale shapes the html page only"},
      {{"--metrics", missing, store_}, 2, "cannot read the metrics directory " + missing},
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
    // Has to stop the case here: on an empty text find gives npos and size() - 1 wraps round to
    // the same value, so the one-line check below would pass.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(r.err.rfind("rate-report: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // Checked once after all the cases: no refusal may create missing.db, not even the mode=rwc one
  // leave a journal behind, and a failed --out leaves no partial page.
  EXPECT_EQ(Entries(dir_.path()), (std::set<std::string>{"rates.db", "notes.txt", "empty.db"}));
  // SQLite takes a file of no bytes for a valid database without tables, so this case gets as far
  // as the missing table. The file must still be empty afterwards.
  EXPECT_EQ(testutil::ReadFile(empty), "");
}

TEST_F(RateReportCli, HelpPrintsUsage) {
  for (const char* flag : {"--help", "-h"}) {
    testutil::ProcResult r = Report({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    for (const char* word : {"Usage", "--since", "--until", "--out", "--format", "--highlight",
                             "--y-scale", "--metrics", "--version", "DBURI"}) {
      EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
    }
  }
}

TEST_F(RateReportCli, VersionOfTheBuild) {
  testutil::ProcResult r = Report({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string("rate-report ") + base::kVersion + "\n");
  // regex_match needs the whole string to fit, so 1.2.3 passes while 1.2 or 1.2.3-rc fails.
  EXPECT_TRUE(std::regex_match(base::kVersion, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}

// The manual page: clean roff, this build's version, and every option the
// program takes.
TEST_F(RateReportCli, ManualPageCoversEveryOption) {
  const std::string page = testutil::ReadFile(RATE_REPORT_MAN);
  EXPECT_NE(page.find(std::string("ratecrawler ") + base::kVersion), std::string::npos);
  // With -z groff formats the page but prints nothing, and -ww turns on all its warnings. Whatever
  // lands on standard error is therefore a complaint about the page's source.
  testutil::ProcResult lint = testutil::Run(
      {"/usr/bin/groff", "-man", "-Tascii", "-ww", "-z", RATE_REPORT_MAN}, {});
  EXPECT_EQ(lint.exit_code, 0);
  EXPECT_EQ(lint.err, "");
  // The -P options go to the terminal driver and turn off colour escapes, bold overstriking and
  // underlining. Without them an option's name could be broken up by control characters and the
  // plain searches below would miss it.
  testutil::ProcResult shown =
      testutil::Run({"/usr/bin/groff", "-man", "-Tascii", "-P-c", "-P-b", "-P-u", RATE_REPORT_MAN}, {});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  testutil::ProcResult help = Report({"--help"});
  ASSERT_EQ(help.exit_code, 0);
  // Matches long options only: two hyphens, a letter, then at least one more letter or hyphen. The
  // list comes from --help, so an option added there must be added to the manual as well.
  const std::regex option("--[a-z][a-z-]+");
  int options = 0;
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option);
       it != std::sregex_iterator(); ++it, ++options) {
    EXPECT_NE(shown.out.find(it->str()), std::string::npos) << it->str();
  }
  // Keeps the loop from passing by finding nothing. Each mention counts, so an option named twice
  // in the help adds two.
  EXPECT_GE(options, 9);
  for (const char* word : {"EXIT STATUS", "DBURI", "TZ", "METRICS_DIR"}) {
    EXPECT_NE(shown.out.find(word), std::string::npos) << word;
  }
}

TEST_F(RateReportCli, PageToStandardOutputOrFile) {
  testutil::ProcResult r = Report({store_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(r.out.find("banco popular"), std::string::npos);

  const std::string page = dir_.File("rates.html");
  // An existing file makes the run replace a page, not just create one.
  testutil::WriteFile(page, "an older page");
  // The child inherits the umask, so it is fixed for this one run: a file made with 0666 comes out
  // as 0666 & ~022 = 0644. The old mask is put back at once because it belongs to the whole test
  // process.
  const mode_t old = umask(022);
  r = Report({"--out", page, "--since", "2024-02-01", store_});
  umask(old);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string written = testutil::ReadFile(page);
  EXPECT_EQ(written.rfind("<!DOCTYPE html>", 0), 0u);
  // The closing tag and its line feed are 8 characters, so a page cut short fails here.
  EXPECT_EQ(written.substr(written.size() - 8), "</html>\n");
  EXPECT_NE(written.find("banco popular"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(page.c_str(), &st), 0);
  // A page left with the 0600 that mkstemp gives its files would fail this.
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // readable by a web server
  EXPECT_EQ(Entries(dir_.path()), (std::set<std::string>{"rates.db", "rates.html"}));
}

// Compares the store byte for byte and lists its directory, since SQLite could leave the main file
// alone and still drop a -wal, -shm or -journal file beside it.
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
    // sqlite3_exec allocates the message, so it goes back through SQLite's own free, which accepts
    // the null left after a success.
    sqlite3_free(err);
  };
  exec("PRAGMA journal_mode=WAL");
  // IMMEDIATE takes the write lock right away instead of at the first insert. It stays held until
  // the COMMIT below, across all the reports in the loop.
  exec("BEGIN IMMEDIATE");
  exec("INSERT INTO institutions (name, short_name, created) VALUES ('pending', 'p', "
       "'2024-02-04 00:00:00')");
  // last_insert_rowid() is the id of the institution just added, so this statement must directly
  // follow that insert on the same connection.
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
    // 58.3 is the newest committed buy figure; 58.9 and the institution "pending" exist only in
    // the open transaction.
    EXPECT_NE(r.out.find("<data value=\"58.3\">"), std::string::npos);
    EXPECT_EQ(r.out.find("<data value=\"58.9\">"), std::string::npos);
  }

  // The same two values must now appear. This shows they were absent above because they were
  // uncommitted, not because the page would never show them.
  exec("COMMIT");
  testutil::ProcResult r = Report({store_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("pending"), std::string::npos);
  EXPECT_NE(r.out.find("<data value=\"58.9\">"), std::string::npos);
  sqlite3_close(writer);
}

// Runs rate-report with its output thrown away; gives its exit status and
// its peak resident memory in KiB.
std::pair<int, long> PeakMemory(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {RATE_REPORT};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of `argv`, which must not change or go away before execv.
  // The closing null marks the end of the list for it.
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execv(cargv[0], cargv.data());
    // Reached only if execv fails. _exit skips the exit handlers and the stdio buffers copied from
    // the test process, which would otherwise run or be written twice.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where getrusage would mix in the other children the
  // tests have run.
  wait4(pid, &status, 0, &usage);
  // A child ended by a signal has no exit status and gives -1, which no expected status equals.
  // Linux counts ru_maxrss in KiB.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

// A store with 50,000 institutions of one change each (what a general page
// that invents names leaves behind): memory grows with the changes drawn,
// not with institutions times chart columns.
TEST_F(RateReportCli, ManyInstitutionsInLittleMemory) {
  const std::string many = dir_.File("many.db");
  ASSERT_TRUE(report::fixture::WriteMany(many, 50000, 1706788800, 30 * 86400).ok());
  const auto [status, kib] = PeakMemory({many});
  EXPECT_EQ(status, 0);
  // The sanitizers keep memory of their own (shadow, freed blocks held
  // back): twice the room under them.
#ifdef REPORT_SANITIZED
  constexpr long kMost = 400 * 1024;
#else
  // 204,800 KiB over 50,000 institutions leaves about 4 KiB for each. An array of 1,000 doubles
  // per institution would alone take some 400 MB and fail the test.
  constexpr long kMost = 200 * 1024;
#endif
  EXPECT_LT(kib, kMost) << "peak " << kib / 1024 << " MiB";
}

}  // namespace
