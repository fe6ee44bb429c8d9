// The store's connection, schema and records, on real SQLite files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/time.h"
#include "db/db.h"
#include "db/internal.h"
#include "db/source.h"
#include "db/test_support.h"
#include "testutil/testutil.h"

namespace db {
namespace {

using test_support::ExecSQL;
using test_support::LogCapture;
using test_support::OpenStore;
using testutil::Query;
using Rows = std::vector<std::vector<std::string>>;

// ---- data source text ----

// The data source read from `path`, which must be accepted.
Source Accepted(const std::string& path) {
  // A fatal ASSERT can't be used in a function that returns a value, so a refusal is recorded with
  // EXPECT and the caller goes on with whatever value the result holds. When a path is refused,
  // read this failure first: the mismatches after it follow from it.
  base::Result<Source> s = ParseSource(path);
  EXPECT_TRUE(s.ok()) << path << ": " << s.status.message();
  return s.value;
}

// The defaults of the last two fields are what a path without parameters must yield, so a row that
// leaves them out still has them checked.
struct SourceCase {
  std::string path;
  std::string name;  // what the engine opens
  std::vector<std::string> pragmas;
  // Connection::InTransaction runs this text to start a transaction. The default is in upper case,
  // while a _txlock value is put in lower-cased: "IMMEDIATE" gives "BEGIN immediate".
  std::string begin = "BEGIN DEFERRED";
  std::string vfs = "";
};

TEST(ParseSource, ReadsParameters) {
  // Values are decoded as in a query string: in "cache_size%28-2000%29+" the escapes become
  // parentheses and the "+" a trailing space, and an empty _pragma still takes a place in the
  // list. Of several _txlock values the first counts, so "Exclusive" followed by "bogus" is
  // accepted, and an empty one leaves the default. An empty vfs doesn't conflict with a later
  // named one.
  const SourceCase cases[] = {
      {"rates.db", "rates.db", {}},
      {"rates.db?_pragma=busy_timeout(10000)&_pragma=journal_mode(WAL)",
       "rates.db",
       {"busy_timeout(10000)", "journal_mode(WAL)"}},
      // A "file:" URI goes to the engine whole; its own parameters too.
      {"file:rates.db?mode=rwc&_pragma=foreign_keys(1)",
       "file:rates.db?mode=rwc&_pragma=foreign_keys(1)",
       {"foreign_keys(1)"}},
      // A "?" at the very start does not split.
      {"?_txlock=bogus", "?_txlock=bogus", {}},
      {"rates.db?", "rates.db", {}},
      {"r.db?_pragma=cache_size%28-2000%29+&_pragma=", "r.db", {"cache_size(-2000) ", ""}},
      {"r.db?_txlock=IMMEDIATE", "r.db", {}, "BEGIN immediate"},
      {"r.db?_txlock=Exclusive&_txlock=bogus", "r.db", {}, "BEGIN exclusive"},
      {"r.db?_txlock=", "r.db", {}},
      {"r.db?_time_format=sqlite&&x", "r.db", {}},
      {"r.db?vfs=unix&vfs=unix", "r.db", {}, "BEGIN DEFERRED", "unix"},
      {"r.db?vfs=&vfs=unix-dotfile", "r.db", {}, "BEGIN DEFERRED", "unix-dotfile"},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.path);
    const Source s = Accepted(c.path);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.pragmas, c.pragmas);
    EXPECT_EQ(s.begin, c.begin);
    EXPECT_EQ(s.vfs, c.vfs);
  }
}

// What is odd but not refused is kept as a warning, one per parameter
// name, and changes nothing else.
TEST(ParseSource, WarnsOfWhatNobodyReads) {
  const std::string kEmpty =
      "warning: DBURI is empty: the store is a temporary database, dropped when the run ends";
  auto unknown = [](const std::string& key) {
    return "warning: DBURI parameter \"" + key + "\" is not known and is ignored";
  };
  // The vector must match exactly, so a row also proves that nothing else is warned about. A
  // repeated parameter warns once: two "_pramga" give one line. With "file:" the engine's own
  // parameters such as mode pass without a warning, but "_loc" still gets one.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {kEmpty}},
      {"rates.db", {}},
      {"rates.db?_pragma=busy_timeout(1)&_txlock=immediate&_time_format=sqlite&vfs=unix", {}},
      {"rates.db?_pramga=busy_timeout(1)", {unknown("_pramga")}},
      {"rates.db?_busy_timeout=5&_pramga=x&_pramga=y",
       {unknown("_busy_timeout"), unknown("_pramga")}},
      // Only a "file:" URI reaches the engine with its parameters.
      {"rates.db?mode=ro", {unknown("mode")}},
      {"file:rates.db?mode=ro&cache=shared&immutable=1&_pragma=x", {}},
      {"file:rates.db?_loc=auto", {unknown("_loc")}},
      {"?_pramga=x", {}},  // a name, not a query
  };
  for (const auto& [path, warnings] : cases) EXPECT_EQ(Accepted(path).warnings, warnings) << path;
}

TEST(ParseSource, NamesTheFileTheEngineWouldMake) {
  // The second text is the path on disk that opening could create, and it is empty when opening
  // creates no file: for memory and temporary databases, for mode=ro and mode=rw (which open
  // existing files only), and for a host other than localhost. The "file:" prefix, an empty or
  // localhost host and the parameters are stripped, and "%20" becomes a space.
  const std::pair<std::string, std::string> cases[] = {
      {"rates.db", "rates.db"},
      {"/var/lib/r/rates.db?_pragma=busy_timeout(1)", "/var/lib/r/rates.db"},
      {"file:rates.db", "rates.db"},
      {"file:/var/lib/r/my%20rates.db?cache=shared", "/var/lib/r/my rates.db"},
      {"file:///var/lib/r/rates.db?mode=rwc", "/var/lib/r/rates.db"},
      {"file://localhost/r.db", "/r.db"},
      {"file://elsewhere/r.db", ""},
      {"file:rates.db?mode=ro", ""},
      {"file:rates.db?mode=rw", ""},
      {"file:rates.db?mode=memory", ""},
      {":memory:", ""},
      {"file::memory:?cache=shared", ""},
      {"", ""},
  };
  for (const auto& [path, file] : cases) EXPECT_EQ(Accepted(path).file, file) << path;
}

TEST(ParseSource, RefusesBadParameters) {
  // Names and values are both unescaped, so "%gg" in a name is refused as well, and the unknown
  // parameter "x" is refused for its bad escape rather than ignored with a warning. The vfs
  // message lists the values in the order given, repeats included. The last row shows that
  // decoding comes before the check: "%22" arrives as a quote, which the message then escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"r.db?_txlock=sometimes", R"(unknown _txlock "sometimes")"},
      {"r.db?_time_format=unix", R"(unknown _time_format "unix")"},
      {"r.db?vfs=unix&vfs=unix-dotfile&vfs=unix",
       "conflicting vfs query parameters: [unix unix-dotfile unix]"},
      {"r.db?x=%zz", R"(invalid URL escape "%zz")"},
      {"r.db?x=%4", R"(invalid URL escape "%4")"},
      {"r.db?%gg=1", R"(invalid URL escape "%gg")"},
      {"r.db?a=1;b=2", "invalid semicolon separator in query"},
      // A semicolon anywhere outweighs an earlier bad escape.
      {"r.db?x=%zz&a=1;b", "invalid semicolon separator in query"},
      {"file:r.db?_txlock=x%22y", R"(unknown _txlock "x\"y")"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    base::Result<Source> s = ParseSource(path);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.status.message(), message);
  }
}

// ---- opening read-only, as tools beside the crawler do ----

TEST(OpenReadOnly, ReadsButNeverWritesOrCreates) {
  testutil::TempDir dir;
  const std::string path = dir.File("rates.db");
  ExecSQL(path, "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  // Compared with the file's bytes after the last case, so a write by any of the opens or
  // statements in between would show.
  const std::string before = testutil::ReadFile(path);

  struct Case {
    std::string dburi;
    std::string write_error;  // empty: the open itself fails
  };
  // An empty write_error covers three kinds of refusal: a URI asking for a mode beyond reading, a
  // file that doesn't exist, and a parameter that ParseSource itself rejects.
  const Case cases[] = {
      {path, "attempt to write a readonly database"},
      {path + "?_pragma=busy_timeout(100)", "attempt to write a readonly database"},
      {"file:" + path, "attempt to write a readonly database"},
      // A URI cannot ask for more than reading.
      {"file:" + path + "?mode=rwc", ""},
      {dir.File("missing.db"), ""},
      {path + "?_txlock=sometimes", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dburi);
    base::Result<sqlite3*> conn = OpenReadOnly(c.dburi);
    if (c.write_error.empty()) {
      EXPECT_FALSE(conn.ok());
      // A failed open must leave the caller nothing to close.
      EXPECT_EQ(conn.value, nullptr);
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.status.message();
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn.value, "SELECT x FROM t", -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    // SQLite keeps the error of the latest failed call on the connection, so the message has to be
    // read right after this statement, before another call replaces it.
    EXPECT_NE(sqlite3_exec(conn.value, "INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(EngineError(conn.value).message(), c.write_error);
    // OpenReadOnly hands over a raw handle that the caller must close. The statement was finalized
    // first, because sqlite3_close_v2 keeps a connection alive until its last statement is gone.
    sqlite3_close_v2(conn.value);
  }
  EXPECT_EQ(testutil::ReadFile(path), before);
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db")));
}

// ---- Dial and CreateTables, in a process of their own ----

testutil::ProcResult RunTool(const std::string& dburi,
                             const std::vector<std::string>& args = {"dial"}) {
  // A separate process lets the tests check the exit status and both output streams as a user of
  // the tool would see them. The data source is passed as DBURI, not as an argument.
  std::vector<std::string> argv = {STORE_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv, {{"DBURI", dburi}}, std::chrono::seconds(60));
}

std::string OpenedLine(const std::string& path) {
  // A nlohmann::json object keeps its keys sorted, so the dumped text doesn't depend on the order
  // they are written here. The logged line is parsed and dumped again before the comparison, so
  // its key order isn't checked either.
  nlohmann::json want = {{"level", "INFO"}, {"msg", "opened database"}, {"path", path}};
  return want.dump();
}

// The names come back sorted, so expected lists must be alphabetical. Restricting the type to
// tables leaves out indexes, such as those SQLite makes by itself for UNIQUE constraints.
Rows Tables(const std::string& path) {
  return Query(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
}

// A store file with the four tables and one institution and history.
std::string MakeStore(const testutil::TempDir& dir) {
  const std::string path = dir.File("rates.db");
  EXPECT_EQ(RunTool(path).exit_code, 0);
  // The history row refers to name_id 1, which holds because the institution is the first row of a
  // table just created: SQLite gives an INTEGER PRIMARY KEY the value 1 there.
  ExecSQL(path,
          "INSERT INTO institutions (name, short_name, created) "
          "VALUES ('banco popular', 'bpd', '2024-02-09 10:00:00');"
          "INSERT INTO histories (name_id, compra, venta, parser, parsed) "
          "VALUES (1, 58.5, 59.1, 'bpd', '2024-02-09 10:00:00');");
  return path;
}

TEST(Dial, KeepsExistingRowsAndTables) {
  testutil::TempDir dir;
  const std::string path = MakeStore(dir);
  // sqlite_master keeps the text of the CREATE statements, so equal results before and after the
  // second run show that no table was rebuilt or altered.
  const Rows schema = Query(path, "SELECT sql FROM sqlite_master ORDER BY name");
  ASSERT_EQ(RunTool(path).exit_code, 0);
  EXPECT_EQ(Query(path, "SELECT name FROM institutions"), (Rows{{"banco popular"}}));
  EXPECT_EQ(Query(path, "SELECT compra, venta FROM histories"), (Rows{{"58.5", "59.1"}}));
  EXPECT_EQ(Query(path, "SELECT sql FROM sqlite_master ORDER BY name"), schema);
}

TEST(Dial, LeavesForeignInstitutionsTableAlone) {
  testutil::TempDir dir;
  const std::string path = dir.File("other.db");
  // CREATE TABLE IF NOT EXISTS looks at the name alone. A table called institutions with other
  // columns is therefore skipped without an error, and the remaining tables are created beside it.
  ExecSQL(path, "CREATE TABLE institutions (id INTEGER PRIMARY KEY, label TEXT)");
  ASSERT_EQ(RunTool(path).exit_code, 0);
  EXPECT_EQ(Query(path, "SELECT sql FROM sqlite_master WHERE name = 'institutions'"),
            (Rows{{"CREATE TABLE institutions (id INTEGER PRIMARY KEY, label TEXT)"}}));
  EXPECT_EQ(Tables(path), (Rows{{"customers"}, {"histories"}, {"institutions"},
                               {"pending_messages"}, {"subscriptions"}}));
}

// A store made before the pending messages had a table of their own gains
// it on its next run; its four tables and their rows stay as they were.
TEST(Dial, OlderStoreGainsThePendingTable) {
  testutil::TempDir dir;
  const std::string path = MakeStore(dir);
  ExecSQL(path, "DROP TABLE pending_messages");
  // Taken after the drop, so it describes a store without the pending table. The later query has
  // to leave that table out by name to be comparable.
  const Rows schema = Query(path, "SELECT name, sql FROM sqlite_master ORDER BY name");
  ASSERT_EQ(RunTool(path).exit_code, 0);
  EXPECT_EQ(Query(path, "SELECT name, sql FROM sqlite_master WHERE name <> 'pending_messages' "
                        "ORDER BY name"),
            schema);
  EXPECT_EQ(Tables(path), (Rows{{"customers"}, {"histories"}, {"institutions"},
                                {"pending_messages"}, {"subscriptions"}}));
  EXPECT_EQ(Query(path, "SELECT compra, venta FROM histories"), (Rows{{"58.5", "59.1"}}));
}

// A missing file is made with the four tables (and the pending messages'),
// and "opened database" is the
// one line. What is odd in DBURI reaches standard error first, one warning
// each; nothing else changes.
TEST(Dial, CreatesMissingFileWithTablesAndWarnsOfOddities) {
  testutil::TempDir dir;
  const std::string path = dir.File("new.db");
  const std::string odd = dir.File("odd.db");
  // Warnings come out sorted by parameter name, not in the order given: "_pramga" stands first in
  // the last DBURI, but "_busy_timeout" is warned about first.
  const std::pair<std::string, std::string> cases[] = {
      {path, ""},
      {"", "warning: DBURI is empty: the store is a temporary database, dropped when the run "
           "ends\n"},
      {odd + "?_pramga=busy_timeout(1)&_busy_timeout=5",
       "warning: DBURI parameter \"_busy_timeout\" is not known and is ignored\n"
       "warning: DBURI parameter \"_pramga\" is not known and is ignored\n"},
  };
  for (const auto& [dburi, err] : cases) {
    SCOPED_TRACE(dburi);
    testutil::ProcResult r = RunTool(dburi);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, err);
    std::vector<nlohmann::json> lines = r.JSONLines();
    ASSERT_EQ(lines.size(), 1u);
    // The time differs from run to run; everything else in the line is fixed.
    lines[0].erase("time");
    // The line carries the whole DBURI, parameters included, because Dial logs the text it was
    // given and not the file name taken from it.
    EXPECT_EQ(lines[0].dump(), OpenedLine(dburi));
  }
  // The empty DBURI has no entry here: its temporary database is gone once the tool has ended.
  for (const std::string& file : {path, odd}) {
    EXPECT_EQ(Tables(file), (Rows{{"customers"}, {"histories"}, {"institutions"},
                                  {"pending_messages"}, {"subscriptions"}}));
  }
}

mode_t FileMode(const std::string& path) {
  // Zeroed so that a failed stat gives mode 0 instead of an indeterminate value. The mask below
  // keeps the nine permission bits and drops the file type.
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A new store file is readable by its owner and group only; its journal
// and WAL files follow it. An existing file keeps its mode.
TEST(Dial, NewFileIsPrivateExistingKeepsItsMode) {
  // The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process, so no file should be created between the two calls.
  const mode_t mask = umask(0);
  umask(mask);
  // The umask can take bits away from 0640 but adds none: 022 leaves 0640, while 077 leaves 0600.
  const mode_t want = 0640 & ~mask;
  testutil::TempDir dir;
  for (const std::string& dburi :
       {dir.File("plain.db"), "file:" + dir.File("uri%20name.db") + "?cache=private"}) {
    SCOPED_TRACE(dburi);
    ASSERT_EQ(RunTool(dburi).exit_code, 0);
  }
  EXPECT_EQ(FileMode(dir.File("plain.db")), want);
  // The "%20" of the URI was decoded on opening, so the file on disk has a space in its name.
  EXPECT_EQ(FileMode(dir.File("uri name.db")), want);

  LogCapture log;
  const std::string wal = dir.File("wal.db");
  // Opened in this process and kept open, since SQLite deletes the -wal and -shm files when the
  // last connection closes. After a run of the tool there would be nothing to check.
  std::unique_ptr<DB> store = OpenStore(wal + "?_pragma=journal_mode(WAL)", log.logger());
  ASSERT_NE(store, nullptr);
  for (const std::string& f : {wal, wal + "-wal", wal + "-shm"}) EXPECT_EQ(FileMode(f), want) << f;

  const std::string open = dir.File("open.db");
  ExecSQL(open, "CREATE TABLE t (x)");
  // 0604 lets others read, which no new store file allows, so a run that reset the mode of an
  // existing file could not go unnoticed here.
  ASSERT_EQ(chmod(open.c_str(), 0604), 0);
  ASSERT_EQ(RunTool(open).exit_code, 0);
  EXPECT_EQ(FileMode(open), 0604u);
}

// Bad input ends the run with exit status 2 and leaves the file as it was.
TEST(Dial, BadInputAbortsAndLeavesFileUnchanged) {
  testutil::TempDir dir;
  const std::string store = MakeStore(dir);
  const std::string text = dir.File("notes.txt");
  testutil::WriteFile(text, "these are not the tables you are looking for\n");

  struct Case {
    std::string file;    // must be unchanged afterwards
    std::string suffix;  // appended to the file for DBURI
    std::string why;     // the message after "pinging database: "
  };
  const Case cases[] = {
      {store, "?_txlock=sometimes", R"(unknown _txlock "sometimes")"},
      {store, "?_time_format=unix", R"(unknown _time_format "unix")"},
      {store, "?vfs=unix&vfs=unix-dotfile", "conflicting vfs query parameters: [unix unix-dotfile]"},
      {store, "?vfs=nosuch", "no such vfs: nosuch"},
      {store, "?x=%zz", R"(invalid URL escape "%zz")"},
      {text, "", "file is not a database"},
      // The first pragma would switch the file to WAL; the second is
      // refused before either runs.
      {store, "?_pragma=journal_mode(WAL)&_pragma=no such thing",
       R"(near "such": syntax error)"},
      {store, "?_pragma=user_version%3D7%3B%20DROP%20TABLE%20histories",
       R"(_pragma "user_version=7; DROP TABLE histories": only one statement is allowed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + c.suffix);
    // Read anew for each case, so a change is blamed on the case that made it.
    const std::string before = testutil::ReadFile(c.file);
    testutil::ProcResult r = RunTool(c.file + c.suffix);
    EXPECT_EQ(r.exit_code, 2);
    // Dial logs "opened database" as its last step, so standard output stays empty when any
    // earlier step fails.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pinging database: " + c.why + "\npinging database\n");
    EXPECT_EQ(testutil::ReadFile(c.file), before);
  }
  EXPECT_EQ(Query(store, "SELECT count(*) FROM histories"), (Rows{{"1"}}));
}

// A store that cannot be opened is named, with the reason, before the
// abort's own lines.
TEST(Dial, UnopenableStoreNamesItsPathAndWhy) {
  testutil::TempDir dir;
  struct Case {
    std::string path;
    std::string suffix;
    std::string why;
  };
  const Case cases[] = {
      {dir.File("no/such/dir/rates.db"), "", "No such file or directory"},
      {dir.File("no/such/dir/rates.db"), "?_pragma=busy_timeout(10000)&_txlock=immediate",
       "No such file or directory"},
      {dir.path(), "", "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + c.suffix);
    testutil::ProcResult r = RunTool(c.path + c.suffix);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "database: cannot open " + c.path + ": " + c.why +
                         "\npinging database: unable to open database file\npinging database\n");
  }
}

TEST(CreateTables, FailingStatementAbortsWithEngineMessage) {
  testutil::TempDir dir;
  const std::string path = dir.File("clash.db");
  // An index named like a table the schema creates cannot be skipped by
  // "IF NOT EXISTS".
  ExecSQL(path, "CREATE TABLE t (x); CREATE INDEX customers ON t (x);");
  testutil::ProcResult r = RunTool(path);
  EXPECT_EQ(r.exit_code, 2);
  // Without the "pinging database" lines, because the open had already succeeded: CreateTables
  // passes on the engine's message alone.
  EXPECT_EQ(r.err, "there is already an index named customers\n");
  ASSERT_EQ(r.JSONLines().size(), 1u);  // only "opened database"
  // The statements before the failing one stay applied.
  EXPECT_EQ(Tables(path), (Rows{{"histories"}, {"institutions"}, {"t"}}));
}

// In the process itself the same failures are aborts handed back: nothing
// is logged, and nothing ends the process.
TEST(Dial, FailuresAreAbortsHandedBack) {
  testutil::TempDir dir;
  LogCapture log;
  base::Result<std::unique_ptr<DB>> missing = Dial(dir.File("no/such/rates.db"), log.logger());
  EXPECT_TRUE(missing.status.Is(base::Status::Kind::kAbort));
  EXPECT_EQ(missing.status.message(),
            "pinging database: unable to open database file\npinging database");
  EXPECT_EQ(missing.value, nullptr);

  const std::string clash = dir.File("clash.db");
  ExecSQL(clash, "CREATE TABLE t (x); CREATE INDEX customers ON t (x);");
  base::Result<std::unique_ptr<DB>> store = Dial(clash, log.logger());
  ASSERT_TRUE(store.ok());
  base::Status s = store.value->CreateTables();
  EXPECT_TRUE(s.Is(base::Status::Kind::kAbort));
  EXPECT_EQ(s.message(), "there is already an index named customers");
  // Both Dial calls and the failed CreateTables share this log, so the one line has to come from
  // the second Dial.
  ASSERT_EQ(log.Rest().size(), 1u);  // "opened database" only
}

// ---- the connection ----

TEST(Conn, ReopensAfterIdleLimitAndRunsPragmasAgain) {
  testutil::TempDir dir;
  LogCapture log;
  std::unique_ptr<DB> store =
      OpenStore(dir.File("idle.db") + "?_pragma=cache_size(-1234)", log.logger(), false);
  ASSERT_NE(store, nullptr);
  auto cache_size = [&] {
    Stmt st(ConnectionOf(*store));
    EXPECT_TRUE(st.Prepare("PRAGMA cache_size").ok());
    EXPECT_TRUE(st.First().ok());
    int64_t v = 0;
    EXPECT_TRUE(st.Int(0, &v).ok());
    return v;
  };
  // A temporary table lives as long as its connection.
  auto has_marker = [&] {
    Stmt st(ConnectionOf(*store));
    // Preparing is enough: SQLite looks up table names when it compiles a statement, so this fails
    // on a connection that lacks the temporary table.
    return st.Prepare("SELECT count(*) FROM temp.marker").ok();
  };

  Connection& conn = ConnectionOf(*store);
  EXPECT_EQ(conn.idle_limit, std::chrono::seconds(10));
  ASSERT_TRUE(conn.Exec("CREATE TEMP TABLE marker (x); PRAGMA cache_size = -99").ok());
  EXPECT_TRUE(has_marker());  // well inside the default limit
  EXPECT_EQ(cache_size(), -99);

  conn.idle_limit = std::chrono::milliseconds(50);
  // 120 ms is past the 50 ms limit, so the next use finds the connection idle too long, closes it
  // and opens another.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(has_marker());
  EXPECT_EQ(cache_size(), -1234);
}

TEST(Conn, NotReopenedInsideTransaction) {
  testutil::TempDir dir;
  LogCapture log;
  std::unique_ptr<DB> store = OpenStore(dir.File("tx.db"), log.logger());
  ASSERT_NE(store, nullptr);
  // With a limit of 0, any time that passes between two uses counts as idle. What keeps the
  // connection is the autocommit check in Connection::Get: after BEGIN autocommit is off, so the
  // idle test can't close it. A reopen here would lose the institution row and leave COMMIT
  // without a transaction.
  ConnectionOf(*store).idle_limit = std::chrono::milliseconds(0);
  base::Status s = ConnectionOf(*store).InTransaction([&] {
    base::Result<int64_t> id = store->ADDInstitution("banco popular");
    // Makes sure the clock has moved on before the next statement, so that the idle limit is
    // really exceeded inside the transaction.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!id.ok()) return id.status;
    return store->AddNew({"banco popular", 58.5, 59.1, "bpd", base::Time::Now()}, id.value);
  });
  ASSERT_TRUE(s.ok()) << s.message();
  // Reads through the file's path, not the store's connection, so the row shows that the
  // transaction was committed.
  EXPECT_EQ(Query(dir.File("tx.db"), "SELECT count(*) FROM histories"), (Rows{{"1"}}));
}

// ---- records ----

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("records.db");
    store_ = OpenStore(path_, log_.logger());
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use store_ without
    // checking it.
    ASSERT_NE(store_, nullptr);
    // Drops the lines logged while opening, so the tests can compare the log with exactly what
    // their own calls wrote.
    log_.Clear();
  }

  base::Time At(int h, int m, int s, int32_t nanos = 0) {
    return base::Time::FromCivilUTC({2024, 2, 9, h, m, s, nanos});
  }

  // Members are destroyed in reverse order: store_ goes first and closes its connection while the
  // log and the directory still exist. Keep store_ last.
  testutil::TempDir dir_;
  std::string path_;
  LogCapture log_;
  std::unique_ptr<DB> store_;
};

TEST_F(Records, GetLatestOnEmptyStoreIsNoRows) {
  base::Result<base::History> h = store_->GetLatest("apap", "banco x");
  EXPECT_TRUE(h.status.Is(base::Status::Kind::kNoRows));
  EXPECT_EQ(h.status.message(), "sql: no rows in result set");
  // A missing history is returned as kNoRows and also logged as an ERROR, with the reader and name
  // that were asked for.
  EXPECT_EQ(log_.Rest(), (std::vector<std::string>{
                             R"j({"level":"ERROR","msg":"getting latest","error":"sql: no rows in result set","parser":"apap","name":"banco x"})j"
                             "\n"}));
}

TEST_F(Records, GetLatestTakesLatestOfThatReader) {
  base::Result<int64_t> id = store_->ADDInstitution("banco popular");
  ASSERT_TRUE(id.ok());
  // Inserted out of order, and a later record from another reader.
  ASSERT_TRUE(store_->AddNew({"", 58.6, 59.2, "bpd", At(10, 0, 0)}, id.value).ok());
  ASSERT_TRUE(store_->AddNew({"", 58.5, 59.1, "bpd", At(9, 0, 0)}, id.value).ok());
  // The newest row of all, but from the reader "inf": a lookup that ignored the reader would
  // return 70 and 71.
  ASSERT_TRUE(store_->AddNew({"", 70, 71, "inf", At(11, 0, 0)}, id.value).ok());

  base::Result<base::History> h = store_->GetLatest("bpd", "banco popular");
  ASSERT_TRUE(h.ok()) << h.status.message();
  // The rows were added with an empty name and histories has no column for one, so this name can't
  // come from what AddNew was given.
  EXPECT_EQ(h.value.Name, "banco popular");
  EXPECT_EQ(h.value.Parser, "bpd");
  EXPECT_EQ(h.value.Compra, 58.6);
  EXPECT_EQ(h.value.Venta, 59.2);
  EXPECT_EQ(h.value.Parsed, At(10, 0, 0));
  // Exact match only.
  EXPECT_FALSE(store_->GetLatest("bpd", "Banco Popular").ok());
  EXPECT_FALSE(store_->GetLatest("BPD", "banco popular").ok());
}

// Rows stored in the same second: the one stored last is the latest.
TEST_F(Records, GetLatestTakesNewestOfEqualTimes) {
  base::Result<int64_t> id = store_->ADDInstitution("banco popular");
  ASSERT_TRUE(id.ok());
  // The last figure stored, 58.6, is neither the lowest nor the highest of the three, so ordering
  // by the figure instead of by insertion would fail the test.
  for (double compra : {58.5, 58.7, 58.6}) {
    ASSERT_TRUE(store_->AddNew({"", compra, 59.1, "bpd", At(10, 0, 0, 0)}, id.value).ok());
  }
  base::Result<base::History> h = store_->GetLatest("bpd", "banco popular");
  ASSERT_TRUE(h.ok()) << h.status.message();
  EXPECT_EQ(h.value.Compra, 58.6);
}

TEST_F(Records, ParsedLosesFractionAndReadsBackAsUTC) {
  base::Result<int64_t> id = store_->ADDInstitution("apap");
  // The fraction of 0.999 s is cut off, not rounded: the stored second stays 07 and doesn't become
  // 08.
  ASSERT_TRUE(store_->AddNew({"", 1, 2, "apap", At(14, 5, 7, 999000000)}, id.value).ok());
  EXPECT_EQ(Query(path_, "SELECT parsed FROM histories"), (Rows{{"2024-02-09 14:05:07"}}));
  base::Result<base::History> h = store_->GetLatest("apap", "apap");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value.Parsed, At(14, 5, 7));
  EXPECT_EQ(h.value.Parsed.Offset(), 0);
  EXPECT_EQ(base::FormatRFC3339(h.value.Parsed).value, "2024-02-09T14:05:07Z");
}

TEST_F(Records, UnreadableStoredRowsFail) {
  base::Result<int64_t> id = store_->ADDInstitution("apap");
  // Written with plain SQL because AddNew takes doubles and a Time and so can't produce such rows.
  // SQLite keeps 'lots' as text in the REAL column, since it doesn't convert to a number. The two
  // rows have different readers, so each lookup below meets one of them.
  ExecSQL(path_, "INSERT INTO histories (name_id, compra, venta, parser, parsed) VALUES (" +
                     std::to_string(id.value) +
                     ", 1, 2, 'apap', '2024-02-09T14:05:07Z'),"
                     " (" + std::to_string(id.value) + ", 'lots', 2, 'text', '2024-02-09 14:05:07')");
  // A time not in the stored form: failed, silently.
  base::Result<base::History> h = store_->GetLatest("apap", "apap");
  EXPECT_FALSE(h.ok());
  // A row that is there but can't be read must not look like a missing one, which is what kNoRows
  // stands for.
  EXPECT_FALSE(h.status.Is(base::Status::Kind::kNoRows));
  EXPECT_EQ(log_.Rest().size(), 0u);
  // A figure that is not a number: failed, with the ERROR line.
  h = store_->GetLatest("text", "apap");
  EXPECT_EQ(h.status.message(),
            R"(sql: Scan error on column index 2, name "compra": converting driver.Value type string ("lots") to a float64: invalid syntax)");
  ASSERT_EQ(log_.Rest().size(), 1u);
  EXPECT_NE(log_.Rest()[0].find(R"("msg":"getting latest")"), std::string::npos);
}

TEST_F(Records, PreparingFailuresAreLogged) {
  // Dropped on the store's own connection, so that its schema is current
  // and the statements fail to prepare rather than to run.
  ASSERT_TRUE(
      ConnectionOf(*store_)
          .Exec("DROP TABLE histories; DROP TABLE subscriptions; DROP TABLE institutions")
          .ok());
  EXPECT_EQ(store_->GetLatest("apap", "x").status.message(), "no such table: histories");
  EXPECT_EQ(store_->GETInstitution("x").status.message(), "no such table: institutions");
  EXPECT_FALSE(store_->ADDInstitution("x").ok());
  // A failed insert must give id 0, not the id of some earlier insert.
  EXPECT_EQ(store_->ADDInstitution("x").value, 0);
  EXPECT_FALSE(store_->AddNew({"x", 1, 2, "p", At(1, 0, 0)}, 1).ok());
  // Two lines for five failing calls: the two lookups log a failed prepare, while ADDInstitution
  // and AddNew just return the error.
  EXPECT_EQ(log_.Rest(), (std::vector<std::string>{
                             R"j({"level":"ERROR","msg":"preparing stmtt","error":"no such table: histories"})j"
                             "\n",
                             R"j({"level":"ERROR","msg":"preparing stmt","error":"no such table: institutions"})j"
                             "\n"}));
}

TEST_F(Records, Institutions) {
  base::Result<int64_t> a = store_->ADDInstitution("Banco Popular");
  base::Result<int64_t> b = store_->ADDInstitution("Banco Popular");
  ASSERT_TRUE(a.ok() && b.ok());
  // Nothing makes institution names unique: adding the same name twice stores two rows.
  EXPECT_NE(a.value, b.value);
  const Rows rows = Query(path_, "SELECT id, name, short_name, created FROM institutions");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "Banco Popular");
  EXPECT_EQ(rows[0][2], "bpd");
  // The creation time is that of the insert, so the test can check its form but not its value.
  EXPECT_TRUE(base::ParseTimestamp(rows[0][3]).ok()) << rows[0][3];

  base::Result<Institution> inst = store_->GETInstitution("Banco Popular");
  ASSERT_TRUE(inst.ok());
  // Which of two rows with the same name comes back is left open, so code built on this lookup
  // can't count on the first or the last.
  EXPECT_TRUE(inst.value.ID == a.value || inst.value.ID == b.value);
  EXPECT_EQ(inst.value.ShortName, "bpd");
  EXPECT_TRUE(inst.value.Created.IsZero());
  EXPECT_EQ(log_.Rest().size(), 0u);

  inst = store_->GETInstitution("banco popular");
  EXPECT_TRUE(inst.status.Is(base::Status::Kind::kNoRows));
  EXPECT_EQ(log_.Rest(), (std::vector<std::string>{
                             R"j({"level":"ERROR","msg":"getting institution","error":"sql: no rows in result set","short name":"","name":"banco popular"})j"
                             "\n"}));
}

TEST(Shortner, Codes) {
  // The name is lower-cased and looked up in a table first, which is how "Banco Ademi" gives "BAd"
  // and a seven-word name gives "alnap". Otherwise the count of parts between single spaces
  // decides: one part is kept whole, two give one character and then two ("banco vimenca": "bvi"),
  // three give their initials, and four give "n/a". Empty parts count: " ademi" is an empty part
  // and "ademi", so "ad", and "banco popular " has three parts, so "bp". A tab doesn't split.
  const std::pair<std::string, std::string> cases[] = {
      {"BANRESERVAS", "brd"},
      {"Banco Popular", "bpd"},
      {"asociacion la nacional de ahorros y prestamos", "alnap"},
      {"\xC4\xB0MBERT Y BALBUENA", "imb"},  // capital I with dot lowers to i
      {"banesco", "banesco"},
      {"Banco Ademi", "BAd"},
      {"banco vimenca", "bvi"},
      {"banco ademi caribe", "bac"},
      {"banco multiple caribe internacional", "n/a"},
      {"", ""},
      {"banco x", "bx"},
      {" ademi", "ad"},
      {" a b", "ab"},
      {"a  b", "ab"},
      {"a b ", "ab"},
      {"banco\tpopular", "banco\tpopular"},
      {"banco popular ", "bp"},  // the table wants an exact match
      // Characters are taken whole.
      {"\xC3\xA9xito banco", "\xC3\xA9" "ba"},
      {"banco \xE2\x82\xACuro", "b\xE2\x82\xAC" "u"},
      {"\xC3\xB1u \xC3\xA1rbol ola", "\xC3\xB1\xC3\xA1o"},
      {"b \xF0\x9F\x8F\xA6\xF0\x9F\x8F\xA6\xF0\x9F\x8F\xA6", "b\xF0\x9F\x8F\xA6\xF0\x9F\x8F\xA6"},
  };
  for (const auto& [name, code] : cases) {
    // Quoted so that tabs and spaces at either end, which several cases turn on, can be seen in a
    // failure message.
    EXPECT_EQ(shortner(name), code) << base::Quote(name);
  }
}

}  // namespace
}  // namespace db
