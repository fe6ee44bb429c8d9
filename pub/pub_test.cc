// The publisher against real nats-servers (and servers that misbehave).
#include "pub/pub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "pub/fake_bus.h"
#include "testutil/jetstream.h"
#include "testutil/testutil.h"

namespace pub {
namespace {

using Lines = std::vector<std::string>;

std::string Refused() { return "nats://127.0.0.1:" + std::to_string(testutil::FreePort()); }

class BusTest : public ::testing::Test {
 protected:
  Bus MakeBus(Options options = {}) {
    return Bus(options, base::Logger([this](std::string_view line) {
                 // From "level" on: the moment of the call is no test's business.
                 std::string rest = "{";
                 rest += line.substr(line.find("\"level\""));
                 lines_.push_back(std::move(rest));
               }));
  }
  std::vector<std::string> lines_;
};

TEST_F(BusTest, WhatIsSentIsConfirmedAndArrives) {
  testutil::NatsServer nats;
  testutil::Subscriber sub(nats.port(), kSubject);
  setenv("NATSURI", nats.url().c_str(), 1);
  Bus bus = MakeBus();
  std::unique_ptr<Connection> c = std::move(bus.Connect().value);
  ASSERT_TRUE(c->connected());
  EXPECT_TRUE(c->Send(kSubject, "one").ok());
  EXPECT_TRUE(c->Send(kSubject, std::string("t\0o", 3)).ok());
  c->Close();
  c->Close();  // a second close does nothing
  EXPECT_EQ(sub.Wait(2), (Lines{"one", std::string("t\0o", 3)}));
  EXPECT_EQ(lines_, Lines{});
}

TEST_F(BusTest, ReadsAddressOnEveryCall) {
  testutil::NatsServer first, second;
  testutil::Subscriber a(first.port(), kSubject), b(second.port(), kSubject);
  Bus bus = MakeBus();
  setenv("NATSURI", first.url().c_str(), 1);
  EXPECT_TRUE(bus.Connect().value->Send(kSubject, "to first").ok());
  setenv("NATSURI", second.url().c_str(), 1);
  EXPECT_TRUE(bus.Connect().value->Send(kSubject, "to second").ok());  // closed when dropped
  EXPECT_EQ(a.Wait(1), (Lines{"to first"}));
  EXPECT_EQ(b.Wait(1), (Lines{"to second"}));
}

// The servers of a list are tried in turn. A list that cannot be read
// connects nowhere and is logged once, whatever the number of calls.
TEST_F(BusTest, ServerLists) {
  testutil::NatsServer nats;
  const std::string refused = Refused();
  struct Case {
    std::string uri;
    bool connects;
    std::string error;  // of a send, when it does not connect
  };
  const Case cases[] = {
      {refused + "," + nats.url(), true, ""},
      {refused + " , " + nats.url() + " ", true, ""},
      {refused, false, refused + std::string(": No server available for connection")},
      {nats.url() + ",", false, base::Quote(nats.url() + ",") + ": entry 2 of 2 is empty"},
      {"nats://u:pw@127.0.0.1:1:2", false,
       R"("nats://***@127.0.0.1:1:2": entry 1 of 1 has the bad port "1:2")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    lines_.clear();
    setenv("NATSURI", c.uri.c_str(), 1);
    Bus bus = MakeBus();
    for (int call = 0; call < 2; ++call) {
      base::Result<std::unique_ptr<Connection>> conn = bus.Connect();
      ASSERT_TRUE(conn.ok());
      EXPECT_EQ(conn.value->connected(), c.connects);
      if (!c.connects) {
        EXPECT_EQ(conn.value->Send(kSubject, "lost").message(), c.error);
      }
    }
    const bool unreadable = c.error.find("entry") != std::string::npos;
    // The logger leaves the masked user-info out of every line.
    EXPECT_EQ(lines_, unreadable ? Lines{R"j({"level":"ERROR","msg":"NATSURI cannot be used","error":)j" +
                                              nlohmann::json(base::WithoutUserInfo(c.error)).dump() +
                                              "}\n"}
                                      : Lines{});
  }
}

// A server that takes the connection and then keeps the client waiting
// costs one wait, and is not tried again by the same bus: the next call
// goes straight to the next server, or nowhere. One that fails at once is
// only moved behind the others.
TEST_F(BusTest, ServerThatKeepsTheRunWaitingIsTriedOnce) {
  testutil::NatsServer real;
  for (BusShape shape : kAllBusShapes) {
    for (bool alone : {true, false}) {
      SCOPED_TRACE(std::string(ShapeName(shape)) + (alone ? " alone" : " before a real one"));
      FakeBus fake(shape);
      setenv("NATSURI", (alone ? fake.url() : fake.url() + "," + real.url()).c_str(), 1);
      Bus bus = MakeBus();
      const bool waits = shape != BusShape::kClosesAfterInfo;
      for (int call = 0; call < 3; ++call) {
        std::unique_ptr<Connection> c = std::move(bus.Connect().value);
        const bool greeted = shape == BusShape::kPongThenDeaf && call == 0;
        EXPECT_EQ(c->connected(), greeted || !alone) << "call " << call;
        const base::Status sent = c->Send(kSubject, "x");
        EXPECT_EQ(sent.ok(), !alone && !greeted) << "call " << call << ": " << sent.message();
        c->Close();
      }
      // Tried again after failing at once: each call, alone; behind the
      // real one (which then serves), never again.
      EXPECT_EQ(fake.accepted(), waits || !alone ? 1 : 3);
    }
  }
}

TEST_F(BusTest, SkippedServerIsNamedInTheError) {
  FakeBus silent(BusShape::kAcceptsSilent);
  setenv("NATSURI", silent.url().c_str(), 1);
  Bus bus = MakeBus();
  EXPECT_FALSE(bus.Connect().value->connected());
  EXPECT_EQ(bus.Connect().value->Send(kSubject, "x").message(),
            silent.url() + ": not tried again after it kept this run waiting");
}

TEST_F(BusTest, EmptyAddressIsAnAbort) {
  for (bool set : {true, false}) {
    SCOPED_TRACE(set ? "empty" : "unset");
    if (set) {
      setenv("NATSURI", "", 1);
    } else {
      unsetenv("NATSURI");
    }
    Bus bus = MakeBus();
    base::Result<std::unique_ptr<Connection>> c = bus.Connect();
    EXPECT_TRUE(c.status.Is(base::Status::Kind::kAbort));
    EXPECT_EQ(c.status.message(), "empty connection stream");
    EXPECT_EQ(c.value, nullptr);
  }
}

// Through JetStream a message carries its id, the stream acknowledges it,
// and a message sent again is dropped by the stream's duplicate window
// (and still confirmed). Core NATS sends no headers.
TEST_F(BusTest, JetStreamIdsAndAcknowledgements) {
  testutil::TempDir dir;
  testutil::NatsServer nats({"-js", "-sd", dir.path()});
  testutil::JetStream js(nats.url());
  ASSERT_TRUE(js.AddStream("RATES", kSubject, 1, std::chrono::minutes(10)));
  setenv("NATSURI", nats.url().c_str(), 1);

  Bus jetstream = MakeBus({.jetstream = true});
  for (const char* payload : {"first", "second", "first"}) {
    EXPECT_TRUE(jetstream.Connect().value->Send(kSubject, payload).ok()) << payload;
  }
  EXPECT_TRUE(MakeBus().Connect().value->Send(kSubject, "core").ok());

  const std::vector<testutil::StreamMessage> held = js.Messages("RATES", /*contract=*/false);
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].payload, "first");
  EXPECT_EQ(held[0].msg_id, MessageId("first"));
  EXPECT_EQ(held[1].payload, "second");
  EXPECT_EQ(held[1].msg_id, MessageId("second"));
  EXPECT_EQ(held[2].payload, "core");
  EXPECT_FALSE(held[2].has_headers);

  // No stream over the subject: nothing acknowledges, at once.
  ASSERT_TRUE(js.AddStream("OTHER", "other", 1, std::chrono::minutes(1)));
  setenv("NATSURI", nats.url().c_str(), 1);
  std::unique_ptr<Connection> c = std::move(jetstream.Connect().value);
  EXPECT_EQ(c->Send("nobody.listens", "x").message(),
            nats.url() + ": No responders available for request");
}

TEST(MessageId, IsTheSha256OfThePayload) {
  EXPECT_EQ(MessageId("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(MessageId(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ReadOptions, OneOrZero) {
  EXPECT_FALSE(ReadOptions("").value.jetstream);
  EXPECT_FALSE(ReadOptions("0").value.jetstream);
  EXPECT_TRUE(ReadOptions("1").value.jetstream);
  for (const char* bad : {"yes", "true", " 1", "2"}) {
    SCOPED_TRACE(bad);
    base::Result<Options> o = ReadOptions(bad);
    EXPECT_TRUE(o.status.Is(base::Status::Kind::kAbort));
    EXPECT_EQ(o.status.message(), "NATS_JETSTREAM \"" + std::string(bad) + "\": not 1 or 0");
  }
}

// A payload the server can never take is refused without breaking the
// connection: the next one goes out on it, core NATS and JetStream alike.
TEST_F(BusTest, PayloadOverMaxPayloadIsRefusedAndTheConnectionStays) {
  testutil::TempDir data;
  testutil::NatsServer nats({"-js", "-sd", data.path()});
  testutil::JetStream js(nats.url());
  ASSERT_TRUE(js.AddStream("RATES", kSubject, 1, std::chrono::minutes(10)));
  testutil::Subscriber sub(nats.port(), kSubject);
  setenv("NATSURI", nats.url().c_str(), 1);
  for (bool jetstream : {false, true}) {
    SCOPED_TRACE(jetstream);
    Bus bus = MakeBus({.jetstream = jetstream});
    std::unique_ptr<Connection> c = std::move(bus.Connect().value);
    ASSERT_TRUE(c->connected());
    const base::Status s = c->Send(kSubject, std::string(1100000, 'x'));
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("nats://127.0.0.1:"), std::string::npos) << s.message();
    EXPECT_TRUE(c->failure().ok()) << c->failure().message();
    EXPECT_TRUE(c->Send(kSubject, jetstream ? "after, by JetStream" : "after").ok());
  }
  EXPECT_EQ(sub.Wait(2), (Lines{"after", "after, by JetStream"}));
  EXPECT_EQ(lines_, Lines{});
}

// A subject the user may not publish on: the server says so and keeps the
// connection, so in core NATS the flush alone would take it for sent.
TEST_F(BusTest, PublishNotPermittedIsRefused) {
  testutil::TempDir dir;
  const std::string conf = dir.File("perm.conf");
  testutil::WriteFile(conf,
                      "authorization { users = [ { user: u, password: p, permissions: "
                      "{ publish: { deny: [\"vuvud-uvadure\"] } } } ] }\n");
  testutil::NatsServer nats({"-c", conf});
  setenv("NATSURI", ("nats://u:p@127.0.0.1:" + std::to_string(nats.port())).c_str(), 1);
  Bus bus = MakeBus();
  std::unique_ptr<Connection> c = std::move(bus.Connect().value);
  ASSERT_TRUE(c->connected());
  const base::Status s = c->Send(kSubject, "denied");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("Permissions Violation"), std::string::npos) << s.message();
  EXPECT_EQ(s.message().find(":p@"), std::string::npos) << s.message();
  EXPECT_TRUE(c->failure().ok()) << c->failure().message();
}

}  // namespace
}  // namespace pub
