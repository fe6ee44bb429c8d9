// The pending messages: a change's message is kept in the store until the
// bus confirmed it, and the next run sends what is left, in order, once.
// Real nats-servers and a real SQLite file; each handle is one run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "db/db.h"
#include "db/inspect.h"
#include "db/test_support.h"
#include "pub/fake_bus.h"
#include "pub/pub.h"
#include "testutil/jetstream.h"
#include "testutil/testutil.h"

namespace db {
namespace {

using test_support::ExecSQL;
using test_support::LogCapture;
using test_support::OpenStore;
using testutil::Query;
using Lines = std::vector<std::string>;
using Rows = std::vector<std::vector<std::string>>;

const char kApap[] = "asociacion popular de ahorros y prestamos";

base::Time At(int h, int m, int s) { return base::Time::FromCivilUTC({2024, 2, 9, h, m, s, 0}); }

const base::History kFirst = {kApap, 58.5, 59.1, "apap", At(14, 5, 7)};
const base::History kChanged = {kApap, 58.6, 59.1, "apap", At(15, 5, 9)};
const base::History kOther = {"banco popular", 58.2, 59.3, "bpd", At(15, 6, 0)};

std::string Message(const char* what, const base::History& before, const base::History& after) {
  return EncodeMessage(what, before, after).value;
}
const std::string kFirstMessage = Message("add new institution", {}, kFirst);
const std::string kChangeMessage = Message("change registered", kFirst, kChanged);
const std::string kOtherMessage = Message("add new institution", {}, kOther);

std::string Refused() { return "nats://127.0.0.1:" + std::to_string(testutil::FreePort()); }

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("rates.db");
    setenv("NATSURI", nats_.url().c_str(), 1);
  }

  // A new run on the store: its own handle, whose lines start afresh.
  std::unique_ptr<DB> Run(Options options = {}) {
    log_.Clear();
    std::unique_ptr<DB> store = OpenStore(path_, log_.logger(), true, options);
    log_.Clear();
    return store;
  }
  Rows Pending() { return Query(path_, "SELECT payload FROM pending_messages ORDER BY id"); }
  Lines At(const char* level) {
    Lines out;
    for (const std::string& line : log_.Rest()) {
      if (line.find(std::string("\"level\":\"") + level + "\"") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  testutil::TempDir dir_;
  testutil::NatsServer nats_;
  testutil::Subscriber sub_{nats_.port(), pub::kSubject};
  LogCapture log_;
  std::string path_;
};

// In a run with a deadline a confirmed message is forgotten with the next
// change stored, the last one when the run settles; meanwhile another run
// leaves it alone. A run without a deadline forgets it at once.
TEST_F(OutboxTest, HealthyBusLeavesNothingPending) {
  std::unique_ptr<DB> run = Run({.run_ends = base::Time::Now().UnixSeconds() + 600});
  ASSERT_TRUE(Inspect(run.get(), kFirst).ok());
  EXPECT_EQ(Pending(), (Rows{{kFirstMessage}}));
  ASSERT_TRUE(Inspect(run.get(), kChanged).ok());
  EXPECT_EQ(Pending(), (Rows{{kChangeMessage}}));
  EXPECT_EQ(sub_.Wait(2), (Lines{kFirstMessage, kChangeMessage}));

  std::unique_ptr<DB> other = Run();
  ASSERT_TRUE(Inspect(other.get(), kOther).ok());
  Settle(other.get());
  EXPECT_EQ(sub_.Wait(3), (Lines{kFirstMessage, kChangeMessage, kOtherMessage}));

  Settle(run.get());
  EXPECT_EQ(Pending(), Rows{});
  EXPECT_EQ(At("WARN"), Lines{});
  EXPECT_EQ(sub_.Settle().size(), 3u);

  std::unique_ptr<DB> open_ended = Run();
  ASSERT_TRUE(Inspect(open_ended.get(), {kApap, 58.7, 59.1, "apap", kChanged.Parsed}).ok());
  EXPECT_EQ(Pending(), Rows{});
  EXPECT_EQ(sub_.Wait(4).size(), 4u);
}

// The bus away for one run: its change is stored, its message stays with a
// WARN line, byte for byte, and the next run sends it before its own.
TEST_F(OutboxTest, BusAwayThenBackSendsOldestFirst) {
  const std::string refused = Refused();
  setenv("NATSURI", refused.c_str(), 1);
  std::unique_ptr<DB> first = Run();
  ASSERT_TRUE(Inspect(first.get(), kFirst).ok());
  EXPECT_EQ(At("WARN"),
            (Lines{R"j({"level":"WARN","msg":"message kept pending","name":"asociacion popular de ahorros y prestamos","error":")j" +
                   refused + ": No server available for connection\"}\n"}));
  EXPECT_EQ(Pending(), (Rows{{kFirstMessage}}));

  setenv("NATSURI", nats_.url().c_str(), 1);
  std::unique_ptr<DB> second = Run();
  ASSERT_TRUE(Inspect(second.get(), kChanged).ok());
  Settle(second.get());
  EXPECT_EQ(sub_.Wait(2), (Lines{kFirstMessage, kChangeMessage}));
  EXPECT_EQ(log_.Rest(), (Lines{R"j({"level":"INFO","msg":"change registered, adding item","parse":"apap","name":"asociacion popular de ahorros y prestamos","compra enter":58.6,"compra db":58.5,"venta enter":59.1,"venta db":59.1})j"
                                "\n"}));
  EXPECT_EQ(Pending(), Rows{});
  EXPECT_EQ(sub_.Settle().size(), 2u);
}

// A message that failed is not sent again in its run, even once the bus is
// back; a later message of the same institution waits behind it, so that
// the next run sends both, in order.
TEST_F(OutboxTest, FailedMessageWaitsForTheNextRunAndKeepsItsPlace) {
  std::unique_ptr<DB> run = Run();
  setenv("NATSURI", Refused().c_str(), 1);
  ASSERT_TRUE(Inspect(run.get(), kFirst).ok());
  setenv("NATSURI", nats_.url().c_str(), 1);
  ASSERT_TRUE(Inspect(run.get(), kChanged).ok());
  ASSERT_TRUE(Inspect(run.get(), kOther).ok());
  Settle(run.get());
  EXPECT_EQ(sub_.Wait(1), (Lines{kOtherMessage}));
  const Lines warned = At("WARN");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[1], R"j({"level":"WARN","msg":"message kept pending","name":"asociacion popular de ahorros y prestamos","error":"an earlier message of this institution is still pending"})j"
                       "\n");
  EXPECT_EQ(Pending(), (Rows{{kFirstMessage}, {kChangeMessage}}));

  std::unique_ptr<DB> next = Run();
  ASSERT_TRUE(Inspect(next.get(), kOther).ok());  // unchanged
  EXPECT_EQ(sub_.Wait(3), (Lines{kOtherMessage, kFirstMessage, kChangeMessage}));
  EXPECT_EQ(Pending(), Rows{});
}

// The pending message that fails at the start of a run holds back that
// institution's message of the run; other institutions' go out over the
// next server of the list.
TEST_F(OutboxTest, PendingThatFailsAgainHoldsItsInstitutionBack) {
  setenv("NATSURI", Refused().c_str(), 1);
  ASSERT_TRUE(Inspect(Run().get(), kFirst).ok());

  pub::FakeBus deaf(pub::BusShape::kPongThenDeaf);
  setenv("NATSURI", (deaf.url() + "," + nats_.url()).c_str(), 1);
  std::unique_ptr<DB> run = Run();
  ASSERT_TRUE(Inspect(run.get(), kOther).ok());
  ASSERT_TRUE(Inspect(run.get(), kChanged).ok());
  EXPECT_EQ(sub_.Wait(1), (Lines{kOtherMessage}));
  const Lines warned = At("WARN");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].rfind(R"j({"level":"WARN","msg":"pending messages kept","count":1,"error":")j" +
                                deaf.url() + ": ",
                            0),
            0u)
      << warned[0];
  EXPECT_NE(warned[1].find("an earlier message of this institution is still pending"),
            std::string::npos);
  EXPECT_EQ(deaf.accepted(), 1);

  setenv("NATSURI", nats_.url().c_str(), 1);
  ASSERT_TRUE(Inspect(Run().get(), kOther).ok());
  EXPECT_EQ(sub_.Wait(3), (Lines{kOtherMessage, kFirstMessage, kChangeMessage}));
  EXPECT_EQ(Pending(), Rows{});
}

// A run that starts without a bus keeps what is pending, and when the bus
// comes back during the run, the messages of those institutions still wait
// behind their pending ones.
TEST_F(OutboxTest, RunThatStartsWithoutBusKeepsTheOrder) {
  setenv("NATSURI", Refused().c_str(), 1);
  ASSERT_TRUE(Inspect(Run().get(), kFirst).ok());

  std::unique_ptr<DB> run = Run();
  ASSERT_TRUE(Inspect(run.get(), kOther).ok());
  setenv("NATSURI", nats_.url().c_str(), 1);
  ASSERT_TRUE(Inspect(run.get(), kChanged).ok());
  Settle(run.get());
  const Lines warned = At("WARN");
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[0].rfind(R"j({"level":"WARN","msg":"pending messages kept","count":1,)j", 0), 0u)
      << warned[0];
  EXPECT_NE(warned[2].find("an earlier message of this institution is still pending"),
            std::string::npos);
  EXPECT_EQ(sub_.Settle(), Lines{});

  ASSERT_TRUE(Inspect(Run().get(), kOther).ok());  // unchanged
  EXPECT_EQ(sub_.Wait(3), (Lines{kFirstMessage, kOtherMessage, kChangeMessage}));
  EXPECT_EQ(Pending(), Rows{});
}

// A NATSURI that cannot be read is said once, at the first record, without
// its password; every message stays pending.
TEST_F(OutboxTest, UnreadableAddressIsLoggedOnceAndMessagesWait) {
  setenv("NATSURI", ("nats://u:hunter2@127.0.0.1:" + std::to_string(nats_.port()) + ",").c_str(),
         1);
  std::unique_ptr<DB> run = Run();
  ASSERT_TRUE(Inspect(run.get(), kFirst).ok());
  ASSERT_TRUE(Inspect(run.get(), kOther).ok());
  // The logger leaves the masked user-info out of the line too.
  const std::string why = "\\\"nats://127.0.0.1:" + std::to_string(nats_.port()) +
                          ",\\\": entry 2 of 2 is empty";
  const Lines lines = log_.Rest();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], R"j({"level":"ERROR","msg":"NATSURI cannot be used","error":")j" + why +
                          "\"}\n");
  EXPECT_EQ(At("ERROR").size(), 3u);  // and the two "getting latest"
  EXPECT_EQ(At("WARN").size(), 2u);
  for (const std::string& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos);
  EXPECT_EQ(Pending().size(), 2u);
  EXPECT_EQ(sub_.Settle(), Lines{});
}

// Pending messages are kept 7 days and 10,000 at most: the oldest go, with
// one ERROR line that says how many.
TEST_F(OutboxTest, BoundsDropTheOldest) {
  ASSERT_NE(Run(), nullptr);  // the tables
  const base::Time now = base::Time::Now();
  const std::string today = base::FormatTimestamp(now);
  const std::string last_week = base::FormatTimestamp(base::Time::FromUnix(
      now.UnixSeconds() - int64_t{DB::kPendingDays} * 24 * 3600 - 60, 0));
  ExecSQL(path_,
          "INSERT INTO pending_messages (parser, name, payload, created, sending_until) "
          "VALUES ('inf', 'old bank', 'old', '" + last_week + "', 0);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10002) "
          "INSERT INTO pending_messages (parser, name, payload, created, sending_until) "
          "SELECT 'inf', 'bank ' || i, 'message ' || i, '" + today + "', 0 FROM n;");

  setenv("NATSURI", Refused().c_str(), 1);
  InspectCounts counts;
  std::unique_ptr<DB> run = Run({.bus = {}, .counts = &counts});
  EXPECT_EQ(counts.pending_messages, 10003);
  ASSERT_TRUE(Inspect(run.get(), kFirst).ok());
  const Lines errors = At("ERROR");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], R"j({"level":"ERROR","msg":"pending messages dropped","count":3})j"
                       "\n");
  const Lines warned = At("WARN");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].rfind(R"j({"level":"WARN","msg":"pending messages kept","count":10000,)j", 0),
            0u)
      << warned[0];
  EXPECT_EQ(Query(path_, "SELECT count(*), min(payload) FROM pending_messages"),
            (Rows{{"10001", "message 10"}}));
  EXPECT_EQ(counts.pending_messages, 10001);
}

// A message that another run is sending right now is left to it; one that
// was given up goes out at once, and one whose run died goes out once its
// lease ran out.
TEST_F(OutboxTest, MessagesOfOtherRunsAreLeftToThem) {
  ASSERT_NE(Run(), nullptr);
  const int64_t now = base::Time::Now().UnixSeconds();
  const std::string today = base::FormatTimestamp(base::Time::Now());
  ExecSQL(path_,
          "INSERT INTO pending_messages (parser, name, payload, created, sending_until) VALUES "
          "('inf', 'a', 'being sent', '" + today + "', " + std::to_string(now + 30) + "),"
          "('inf', 'b', 'given up', '" + today + "', 0);");
  std::unique_ptr<DB> run = Run();
  ASSERT_TRUE(Inspect(run.get(), kFirst).ok());
  Settle(run.get());
  EXPECT_EQ(sub_.Wait(2), (Lines{"given up", kFirstMessage}));
  EXPECT_EQ(Pending(), (Rows{{"being sent"}}));

  ExecSQL(path_, "UPDATE pending_messages SET sending_until = " + std::to_string(now - 1));
  ASSERT_TRUE(Inspect(Run().get(), kFirst).ok());  // unchanged
  EXPECT_EQ(sub_.Wait(3), (Lines{"given up", kFirstMessage, "being sent"}));
  EXPECT_EQ(Pending(), Rows{});
}

// The run's options reach its bus: through JetStream each message carries
// the id made from its payload.
TEST_F(OutboxTest, JetStreamThroughTheRunsOptions) {
  testutil::TempDir data;
  testutil::NatsServer js_server({"-js", "-sd", data.path()});
  testutil::JetStream js(js_server.url());
  ASSERT_TRUE(js.AddStream("RATES", pub::kSubject, 1, std::chrono::minutes(10)));
  setenv("NATSURI", js_server.url().c_str(), 1);
  std::unique_ptr<DB> run = Run({.bus = {.jetstream = true}});
  ASSERT_TRUE(Inspect(run.get(), kFirst).ok());
  Settle(run.get());
  const std::vector<testutil::StreamMessage> held = js.Messages("RATES");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].payload, kFirstMessage);
  EXPECT_EQ(held[0].msg_id, pub::MessageId(kFirstMessage));
  EXPECT_EQ(Pending(), Rows{});
}

}  // namespace
}  // namespace db
