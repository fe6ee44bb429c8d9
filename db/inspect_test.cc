// Change inspection against a real nats-server and a real SQLite file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/time.h"
#include "db/db.h"
#include "db/inspect.h"
#include "db/test_support.h"
#include "pub/pub.h"
#include "testutil/testutil.h"

namespace db {
namespace {

using test_support::ExecSQL;
using test_support::LogCapture;
using test_support::OpenStore;
using testutil::Query;
using Lines = std::vector<std::string>;
using Rows = std::vector<std::vector<std::string>>;

// Checks Inspect by its three visible effects: rows in the database file, messages a subscriber
// receives, and lines logged. The fixture gives each test its own file, server, subscriber and
// open store, and reads the tables by path instead of through the store. Derived fixtures only set
// the connection parameters before the common setup opens the store. Later sections overlap two
// runs on separate connections, replace the bus with one that never answers, and run a separate
// process where the call is expected to abort.
const char kApap[] = "asociacion popular de ahorros y prestamos";

// The day is fixed, so tests vary only the time. Trailing zeros of the fraction are not printed:
// 123456700 nanoseconds appear as .1234567 in a message, 500000000 as .5.
base::Time At(int h, int m, int s, int32_t nanos) {
  return base::Time::FromCivilUTC({2024, 2, 9, h, m, s, nanos});
}

// The two messages of the documented example, byte for byte.
const char kFirstMessage[] =
    R"j({"message":"add new institution","data":{"before":{"name":"","parsed":"0001-01-01T00:00:00Z"},"after":{"name":"asociacion popular de ahorros y prestamos","compra":58.5,"venta":59.1,"parser":"apap","parsed":"2024-02-09T14:05:07.1234567Z"}},"error":null})j";
// The "before" time has no fraction because that record is read back from the store, which keeps
// whole seconds. The "after" time keeps its .5 because it comes straight from the record handed to
// Inspect.
const char kChangeMessage[] =
    R"j({"message":"change registered","data":{"before":{"name":"asociacion popular de ahorros y prestamos","compra":58.5,"venta":59.1,"parser":"apap","parsed":"2024-02-09T14:05:07Z"},"after":{"name":"asociacion popular de ahorros y prestamos","compra":58.6,"venta":59.1,"parser":"apap","parsed":"2024-02-09T15:05:09.5Z"}},"error":null})j";

const base::History kFirst = {kApap, 58.5, 59.1, "apap", At(14, 5, 7, 123456700)};
// Differs from kFirst in Compra (58.5 to 58.6) and in time; Venta stays equal, so the buy figure
// alone makes it a change.
const base::History kChanged = {kApap, 58.6, 59.1, "apap", At(15, 5, 9, 500000000)};

TEST(EncodeMessage, DocumentedExamples) {
  EXPECT_EQ(EncodeMessage("add new institution", {}, kFirst).value, kFirstMessage);
  base::History before = kFirst;
  // Copies what storing does to the time, so that the expected text matches what Inspect sends
  // after a read from the database.
  before.Parsed = At(14, 5, 7, 0);
  EXPECT_EQ(EncodeMessage("change registered", before, kChanged).value, kChangeMessage);
}

TEST(EncodeMessage, LeavesOutZeroFiguresAndEmptyParser) {
  const base::History h = {"banco <&>", 0, -0.0, "", At(1, 2, 3, 0)};
  EXPECT_EQ(EncodeMessage("change registered", h, h).value,
            R"j({"message":"change registered","data":{"before":{"name":"banco \u003c\u0026\u003e","parsed":"2024-02-09T01:02:03Z"},"after":{"name":"banco \u003c\u0026\u003e","parsed":"2024-02-09T01:02:03Z"}},"error":null})j");
  base::History bad = h;
  // The "before" record here is empty and can be encoded, so the failure has to come from the
  // second record, after part of the text is already built.
  bad.Venta = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(EncodeMessage("change registered", {}, bad).ok());
}

class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable belongs to the whole process, and some tests point it elsewhere. Setting it
    // here again keeps one test's address from reaching the next.
    setenv("NATSURI", nats_.url().c_str(), 1);
    path_ = dir_.File("rates.db");
    store_ = OpenStore(path_ + dburi_params_, log_.logger());
    ASSERT_NE(store_, nullptr);
    // Removes the lines written while opening, so that the tests can compare the whole log with
    // what Inspect wrote.
    log_.Clear();
  }

  Rows Institutions() { return Query(path_, "SELECT name, short_name FROM institutions ORDER BY id"); }
  Rows Histories() {
    return Query(path_,
                 "SELECT name_id, compra, venta, parser, parsed FROM histories ORDER BY id");
  }
  Rows Pending() {
    return Query(path_, "SELECT parser, name, payload FROM pending_messages ORDER BY id");
  }

  // Must be filled before InspectTest::SetUp runs, since it is appended to the path there. Query
  // uses path_ without it.
  std::string dburi_params_;
  testutil::TempDir dir_;
  // Members are built in declaration order and destroyed in reverse: the server must come before
  // sub_, which needs its port, and store_ stays last so that it goes before the logger and
  // directory it uses.
  testutil::NatsServer nats_;
  testutil::Subscriber sub_{nats_.port(), pub::kSubject};
  LogCapture log_;
  std::string path_;
  std::unique_ptr<DB> store_;
};

TEST_F(InspectTest, FirstSightingThenSameThenChange) {
  ASSERT_TRUE(Inspect(store_.get(), kFirst).ok());
  // A first sighting logs an ERROR line as well, because GetLatest reports a missing row like any
  // other failed read before Inspect treats it as new.
  EXPECT_EQ(log_.Rest(),
            (Lines{R"j({"level":"ERROR","msg":"getting latest","error":"sql: no rows in result set","parser":"apap","name":"asociacion popular de ahorros y prestamos"})j"
                   "\n",
                   R"j({"level":"INFO","msg":"adding new item to table: ","parse":"apap","name":"asociacion popular de ahorros y prestamos"})j"
                   "\n"}));
  EXPECT_EQ(sub_.Wait(1), (Lines{kFirstMessage}));
  EXPECT_EQ(Institutions(), (Rows{{kApap, "apap"}}));
  EXPECT_EQ(Histories(), (Rows{{"1", "58.5", "59.1", "apap", "2024-02-09 14:05:07"}}));

  // The same figures, later: nothing happens.
  log_.Clear();
  base::History same = kFirst;
  // Only the two figures are compared. A later time alone is no change, and Inspect returns before
  // its log line, so the log stays empty.
  same.Parsed = At(14, 35, 0, 0);
  ASSERT_TRUE(Inspect(store_.get(), same).ok());
  EXPECT_EQ(log_.Rest(), Lines{});
  EXPECT_EQ(Histories().size(), 1u);

  ASSERT_TRUE(Inspect(store_.get(), kChanged).ok());
  EXPECT_EQ(log_.Rest(),
            (Lines{R"j({"level":"INFO","msg":"change registered, adding item","parse":"apap","name":"asociacion popular de ahorros y prestamos","compra enter":58.6,"compra db":58.5,"venta enter":59.1,"venta db":59.1})j"
                   "\n"}));
  // Wait gives all messages received since the start, not just the new ones, so the first one is
  // listed again.
  EXPECT_EQ(sub_.Wait(2), (Lines{kFirstMessage, kChangeMessage}));
  EXPECT_EQ(Institutions().size(), 1u);
  EXPECT_EQ(Histories().back(), (std::vector<std::string>{"1", "58.6", "59.1", "apap",
                                                          "2024-02-09 15:05:09"}));

  // Only the sell figure differs.
  log_.Clear();
  base::History sell = kChanged;
  // Compra stays 58.6 while Venta goes from 59.1 to 59.25, which exercises the second half of the
  // comparison.
  sell.Venta = 59.25;
  sell.Parsed = At(16, 0, 0, 0);
  ASSERT_TRUE(Inspect(store_.get(), sell).ok());
  EXPECT_EQ(log_.Rest(),
            (Lines{R"j({"level":"INFO","msg":"change registered, adding item","parse":"apap","name":"asociacion popular de ahorros y prestamos","compra enter":58.6,"compra db":58.6,"venta enter":59.25,"venta db":59.1})j"
                   "\n"}));
  Lines got = sub_.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[2].find(R"("before":{"name":"asociacion popular de ahorros y prestamos","compra":58.6,"venta":59.1,"parser":"apap","parsed":"2024-02-09T15:05:09Z"})"),
            std::string::npos)
      << got[2];
  EXPECT_EQ(Histories().size(), 3u);
  EXPECT_EQ(sub_.Settle().size(), 3u);  // nothing for the unchanged record
}

// The counts see each record handed over, each one stored and each message
// confirmed, a bus that could not be reached, and the messages left
// pending; a handle without counts counts nothing.
TEST_F(InspectTest, CountsWhatItDid) {
  InspectCounts counts;
  // A second handle on the same file, this one with counts; store_ has none.
  std::unique_ptr<DB> store = OpenStore(path_, log_.logger(), true, {.bus = {}, .counts = &counts});
  ASSERT_TRUE(Inspect(store.get(), kFirst).ok());
  ASSERT_TRUE(Inspect(store.get(), kFirst).ok());  // the same figures
  ASSERT_TRUE(Inspect(store.get(), kChanged).ok());
  EXPECT_EQ(sub_.Wait(2).size(), 2u);
  // Inspect raises this count before it sends, so zero shows that each confirmation lowered it
  // again.
  EXPECT_EQ(counts.pending_messages, 0);

  base::History later = kChanged;
  later.Compra = 58.7;
  // Points at a port with no server behind it. The connection fails, yet the change must still be
  // stored with its message pending.
  setenv("NATSURI", ("nats://127.0.0.1:" + std::to_string(testutil::FreePort())).c_str(), 1);
  ASSERT_TRUE(Inspect(store.get(), later).ok());
  later.Compra = 58.8;
  // 58.8 differs from the 58.7 just stored, so this adds a fourth row, but through the handle
  // without counts: the totals below leave it out.
  ASSERT_TRUE(Inspect(store_.get(), later).ok());

  EXPECT_EQ(counts.records, 4);
  // Of the four records counted, the repeat of kFirst was not stored, which leaves kFirst,
  // kChanged and the 58.7 record. The first two were published; the third is the one pending.
  EXPECT_EQ(counts.changes_stored, 3);
  EXPECT_EQ(counts.messages_published, 2);
  EXPECT_EQ(counts.bus_connect_failures, 1);
  EXPECT_EQ(counts.publish_failures, 0);
  EXPECT_EQ(counts.pending_messages, 1);
  EXPECT_EQ(Histories().size(), 4u);

  // The next run knows of both as soon as its tables are set up.
  InspectCounts next;
  ASSERT_NE(OpenStore(path_, log_.logger(), true, {.bus = {}, .counts = &next}), nullptr);
  // The messages for 58.7 and 58.8. The confirmed one for kChanged is not among them, because
  // storing 58.7 dropped its row in the same transaction.
  EXPECT_EQ(next.pending_messages, 2);
}

TEST_F(InspectTest, SecondReaderOfStoredNameIsNewAgain) {
  ASSERT_TRUE(Inspect(store_.get(), kFirst).ok());
  base::History other = kFirst;
  other.Parser = "inf";
  ASSERT_TRUE(Inspect(store_.get(), other).ok());
  // GetLatest matches reader and name together, so "inf" finds no row for this name and a second
  // institution with the same name is added. Names are therefore not unique in this table.
  EXPECT_EQ(Institutions(), (Rows{{kApap, "apap"}, {kApap, "apap"}}));
  Lines got = sub_.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(got[1].rfind(R"({"message":"add new institution")", 0), 0u) << got[1];
  EXPECT_NE(got[1].find(R"("parser":"inf")"), std::string::npos);
  EXPECT_EQ(Query(path_, "SELECT name_id, parser FROM histories ORDER BY id"),
            (Rows{{"1", "apap"}, {"2", "inf"}}));
}

TEST_F(InspectTest, AmpersandEscapedInMessageNotInLog) {
  // The zero Venta is missing from the expected message, while the ampersand is escaped there and
  // written plainly in the log.
  const base::History h = {"banco ademi & co", 60, 0, "inf", At(9, 0, 0, 0)};
  ASSERT_TRUE(Inspect(store_.get(), h).ok());
  EXPECT_EQ(sub_.Wait(1),
            (Lines{R"j({"message":"add new institution","data":{"before":{"name":"","parsed":"0001-01-01T00:00:00Z"},"after":{"name":"banco ademi \u0026 co","compra":60,"parser":"inf","parsed":"2024-02-09T09:00:00Z"}},"error":null})j"}));
  ASSERT_EQ(log_.Rest().size(), 2u);
  EXPECT_NE(log_.Rest()[1].find(R"("name":"banco ademi & co")"), std::string::npos);
  EXPECT_EQ(Institutions(), (Rows{{"banco ademi & co", "n/a"}}));
}

TEST_F(InspectTest, NullStoreIsAnError) {
  EXPECT_EQ(Inspect(nullptr, kFirst).message(), "nil or empty database");
}

TEST_F(InspectTest, UnreadableLatestStoresNothing) {
  // The row is found and read, but its time cannot be parsed. GetLatest returns that error without
  // logging it, so the only line expected is Inspect's own.
  ExecSQL(path_,
          "INSERT INTO institutions (name, short_name, created) VALUES ('apap', 'apap', 'x');"
          "INSERT INTO histories (name_id, compra, venta, parser, parsed) "
          "VALUES (1, 1, 2, 'apap', 'yesterday')");
  // The figures differ from the stored 1 and 2, so the record would be stored as a change if the
  // bad row were ignored.
  const base::History h = {"apap", 3, 4, "apap", At(9, 0, 0, 0)};
  EXPECT_EQ(Inspect(store_.get(), h).message(), "row is nil, not entering row");
  EXPECT_EQ(log_.Rest(), (Lines{R"j({"level":"ERROR","msg":"row is nil","name":"apap","parser":"apap"})j"
                                "\n"}));
  EXPECT_EQ(Histories().size(), 1u);
  EXPECT_EQ(sub_.Settle(), Lines{});
}

// A figure that is not finite cannot be announced: the record is refused
// before anything is stored.
TEST_F(InspectTest, NonFiniteFiguresRefused) {
  const double kInf = std::numeric_limits<double>::infinity();
  // Covers NaN and both infinities, in either figure. The name is not stored yet, so a record that
  // got through would show up as a new institution.
  const base::History cases[] = {
      {"banco x", std::nan(""), 59.1, "inf", At(9, 0, 0, 0)},
      {"banco x", 58.5, kInf, "inf", At(9, 0, 0, 0)},
      {"banco x", -kInf, 59.1, "inf", At(9, 0, 0, 0)},
  };
  for (const base::History& h : cases) {
    EXPECT_EQ(Inspect(store_.get(), h).message(),
              "refusing a record whose figures are not all finite: " + base::PrintHistory(h));
  }
  EXPECT_EQ(log_.Rest(), Lines{});
  EXPECT_EQ(Institutions(), Rows{});
  EXPECT_EQ(Histories(), Rows{});
  EXPECT_EQ(sub_.Settle(), Lines{});
}

// A history row that cannot be written takes its new institution row with
// it, and nothing is announced.
TEST_F(InspectTest, FailedFirstHistoryLeavesNothing) {
  // The trigger fires on the history insert, which comes after the institution insert in the same
  // transaction. An empty institutions table therefore proves the rollback.
  ExecSQL(path_,
          "CREATE TRIGGER frozen BEFORE INSERT ON histories "
          "BEGIN SELECT RAISE(ABORT, 'histories are frozen'); END");
  EXPECT_EQ(Inspect(store_.get(), kFirst).message(), "histories are frozen");
  EXPECT_EQ(Institutions(), Rows{});
  EXPECT_EQ(Histories(), Rows{});
  EXPECT_EQ(sub_.Settle(), Lines{});

  // Once the cause is gone, the record goes in as a first sighting, once.
  ExecSQL(path_, "DROP TRIGGER frozen");
  ASSERT_TRUE(Inspect(store_.get(), kFirst).ok());
  EXPECT_EQ(Institutions().size(), 1u);
  // Exactly one message also shows that the failed attempt left none pending.
  EXPECT_EQ(sub_.Wait(1), (Lines{kFirstMessage}));
}

TEST_F(InspectTest, FailedChangeIsNotAnnounced) {
  ASSERT_TRUE(Inspect(store_.get(), kFirst).ok());
  ASSERT_EQ(sub_.Wait(1).size(), 1u);
  ExecSQL(path_,
          "CREATE TRIGGER frozen BEFORE INSERT ON histories "
          "BEGIN SELECT RAISE(ABORT, 'histories are frozen'); END");
  // AddNew fails before AddPending is reached, so there is no message to send.
  EXPECT_EQ(Inspect(store_.get(), kChanged).message(), "histories are frozen");
  EXPECT_EQ(Histories().size(), 1u);
  EXPECT_EQ(sub_.Settle().size(), 1u);
}

// The first sighting's transaction starts as "_txlock" asks.
class TxLockTest : public InspectTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which opens the store with these parameters.
    dburi_params_ = std::string("?_txlock=") + GetParam();
    InspectTest::SetUp();
  }
};

TEST_P(TxLockTest, FirstSightingCommits) {
  ASSERT_TRUE(Inspect(store_.get(), kFirst).ok());
  EXPECT_EQ(Institutions().size(), 1u);
  EXPECT_EQ(Histories().size(), 1u);
  EXPECT_EQ(sub_.Wait(1), (Lines{kFirstMessage}));
}

INSTANTIATE_TEST_SUITE_P(Modes, TxLockTest, ::testing::Values("deferred", "IMMEDIATE", "Exclusive"));

// Two runs that overlap: each compares while the other has compared too,
// and a third connection holds the write lock meanwhile. The change is
// stored and announced once; the run that lost finds its write refused.
class OverlapTest : public InspectTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    dburi_params_ = GetParam();
    InspectTest::SetUp();
  }
};

TEST_P(OverlapTest, ChangeStoredAndAnnouncedOnce) {
  // Both runs need a stored record to compare with: only the change path writes the log line at
  // which they are stopped.
  ASSERT_TRUE(Inspect(store_.get(), kFirst).ok());
  ASSERT_EQ(sub_.Wait(1).size(), 1u);

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  // Takes SQLite's write lock while still letting the other connections read, so both runs can
  // compare but neither can write.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  // Each run stops in its logger right after its comparison, until both
  // have compared.
  std::mutex mu;
  std::condition_variable cv;
  int compared = 0;
  bool go = false;
  auto run = [&](base::Status* result) {
    // The logger is called inside Inspect's transaction, after its read and before its first
    // write. Blocking there holds the run at the point where the overlap matters.
    const base::Logger log([&](std::string_view line) {
      if (line.find("change registered, adding item") == std::string_view::npos) return;
      std::unique_lock<std::mutex> lock(mu);
      ++compared;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    });
    // Each thread opens its own store, so the two transactions run on separate connections.
    std::unique_ptr<DB> store = OpenStore(path_ + dburi_params_, log, false);
    *result = store ? Inspect(store.get(), kChanged) : base::Status::Error("no store");
  };
  base::Status a, b;
  std::thread ta(run, &a), tb(run, &b);
  {
    std::unique_lock<std::mutex> lock(mu);
    // The limit turns a run that never compares into a failed test instead of a hang.
    const bool both = cv.wait_for(lock, std::chrono::minutes(1), [&] { return compared == 2; });
    // Must not be a fatal assertion: returning here would destroy threads that were not joined,
    // which ends the process, and go would never be set.
    EXPECT_TRUE(both) << "runs that compared: " << compared;
    // The lock is released before the runs continue, so that a refused write is caused by the
    // other run and not by this connection.
    EXPECT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    go = true;
    cv.notify_all();
  }
  ta.join();
  tb.join();
  sqlite3_close(holder);

  EXPECT_NE(a.ok(), b.ok()) << a.message() << " / " << b.message();
  // SQLite's text for a busy database. The loser had already read before the winner wrote, so its
  // write is refused rather than waiting out the 10-second timeout.
  EXPECT_EQ((a.ok() ? b : a).message(), "database is locked");
  EXPECT_EQ(Histories().size(), 2u);
  EXPECT_EQ(sub_.Wait(2), (Lines{kFirstMessage, kChangeMessage}));
  EXPECT_EQ(sub_.Settle().size(), 2u);
}

// Locking differs between the rollback journal and WAL, so the same outcome is required in both
// modes.
INSTANTIATE_TEST_SUITE_P(
    Journals, OverlapTest,
    ::testing::Values("?_pragma=busy_timeout(10000)",
                      "?_pragma=busy_timeout(10000)&_pragma=journal_mode(WAL)"));

// A listening socket that never accepts: the client's TCP connect succeeds
// and the server's greeting never comes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = testutil::ListenOnLoopback(&port_);
    EXPECT_GE(fd_, 0) << "no loopback port to listen on";
  }
  ~SilentServer() { close(fd_); }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A bus that never answers costs the run one wait: the next record does
// not try it again. Both records are stored, with their messages pending,
// and the next run sends them.
TEST_F(InspectTest, SilentBusCostsOneWaitAndTheNextRunSends) {
  SilentServer silent;
  setenv("NATSURI", silent.url().c_str(), 1);
  // Another reader and name, so this is a first sighting of its own with its own message.
  const base::History other = {"banco popular", 58.2, 59.3, "bpd", At(15, 6, 0, 0)};
  ASSERT_TRUE(Inspect(store_.get(), kFirst).ok());
  ASSERT_TRUE(Inspect(store_.get(), other).ok());
  EXPECT_EQ(Histories().size(), 2u);
  Lines warned;
  // Both first sightings also log ERROR and INFO lines; only the warnings matter here.
  for (const std::string& line : log_.Rest()) {
    if (line.find(R"("level":"WARN")") != std::string::npos) warned.push_back(line);
  }
  // The first record's error is the timeout itself. The second names the earlier wait as its
  // reason, which shows that the handle remembers it between calls.
  EXPECT_EQ(warned,
            (Lines{R"j({"level":"WARN","msg":"message kept pending","name":"asociacion popular de ahorros y prestamos","error":")j" +
                       silent.url() + ": Timeout\"}\n",
                   R"j({"level":"WARN","msg":"message kept pending","name":"banco popular","error":")j" +
                       silent.url() + ": not tried again after it kept this run waiting\"}\n"}));
  EXPECT_EQ(Pending().size(), 2u);
  EXPECT_EQ(sub_.Settle(), Lines{});

  setenv("NATSURI", nats_.url().c_str(), 1);
  log_.Clear();
  // A new handle stands for the next run: it has no memory of the silent bus and finds the
  // messages in the table.
  std::unique_ptr<DB> next = OpenStore(path_, log_.logger());
  // Being unchanged, this record adds no message of its own, so the two received are the pending
  // ones, in the order they were stored.
  ASSERT_TRUE(Inspect(next.get(), other).ok());  // unchanged
  const Lines got = sub_.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], kFirstMessage);
  EXPECT_NE(got[1].find(R"("name":"banco popular")"), std::string::npos);
  EXPECT_EQ(log_.Rest().size(), 1u);  // "opened database": the sending is silent
  // No change was stored and Settle(DB*) was not called, so the rows were removed by the sending
  // of old messages itself.
  EXPECT_EQ(Pending(), Rows{});
}

TEST_F(InspectTest, EmptyBusAddressAbortsBeforeStoring) {
  // An empty variable and an unset one must behave alike.
  for (const testutil::EnvChanges& env :
       {testutil::EnvChanges{{"NATSURI", ""}}, testutil::EnvChanges{{"NATSURI", std::nullopt}}}) {
    testutil::EnvChanges e = env;
    e["DBURI"] = path_;
    // Runs in a separate process because the abort is observed through its exit code and error
    // output.
    testutil::ProcResult r =
        testutil::Run({STORE_TOOL, "inspect", "banco x", "inf", "58.5", "59.1"}, e,
                      std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "empty connection stream\n");
    // No line from a comparison follows, so the abort came before the store was read for this
    // record.
    EXPECT_EQ(r.JSONLines().size(), 1u);  // "opened database" only
  }
  EXPECT_EQ(Institutions(), Rows{});
  EXPECT_EQ(Histories(), Rows{});
}

}  // namespace
}  // namespace db
