// The publisher against a real nats-server.
#include "pub/pub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "pub/fake_bus.h"

#include "testutil/testutil.h"

namespace pub {
namespace {

TEST(Publisher, WhatIsPublishedBeforeCloseArrives) {
  testutil::NatsServer nats;
  testutil::Subscriber sub(nats.port(), kSubject);
  setenv("NATSURI", nats.url().c_str(), 1);
  std::unique_ptr<Connection> c = std::move(Publisher().value);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Publish(kSubject, "one").ok());
  EXPECT_TRUE(c->Publish(kSubject, std::string("t\0o", 3)).ok());
  c->Close();
  c->Close();  // a second close does nothing
  EXPECT_EQ(sub.Wait(2), (std::vector<std::string>{"one", std::string("t\0o", 3)}));
}

TEST(Publisher, ReadsAddressOnEveryCall) {
  testutil::NatsServer first, second;
  testutil::Subscriber a(first.port(), kSubject), b(second.port(), kSubject);
  setenv("NATSURI", first.url().c_str(), 1);
  EXPECT_TRUE(Publisher().value->Publish(kSubject, "to first").ok());
  setenv("NATSURI", second.url().c_str(), 1);
  EXPECT_TRUE(Publisher().value->Publish(kSubject, "to second").ok());  // closed when dropped
  EXPECT_EQ(a.Wait(1), (std::vector<std::string>{"to first"}));
  EXPECT_EQ(b.Wait(1), (std::vector<std::string>{"to second"}));
}

// Lists of servers are read as the client's own connect-to-a-list reads
// them.
TEST(Publisher, ServerLists) {
  testutil::NatsServer nats;
  const std::string refused = "nats://127.0.0.1:" + std::to_string(testutil::FreePort());
  const std::pair<std::string, bool> cases[] = {
      {refused + "," + nats.url(), true},
      {refused + " , " + nats.url() + " ", true},
      {nats.url() + ",", false},
      {"," + nats.url(), false},
      {"::not a url::", false},
  };
  for (const auto& [uri, connects] : cases) {
    SCOPED_TRACE(uri);
    setenv("NATSURI", uri.c_str(), 1);
    base::Result<std::unique_ptr<Connection>> c = Publisher();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.value->connected(), connects);
  }
}

TEST(Publisher, RefusedConnectionDoesNothing) {
  setenv("NATSURI", ("nats://127.0.0.1:" + std::to_string(testutil::FreePort())).c_str(), 1);
  std::unique_ptr<Connection> c = std::move(Publisher().value);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Publish(kSubject, "lost").message(), "Invalid Argument");
  c->Close();
}

// Each way a server can fail to answer ends every step; only the server
// that completed its greeting gives a connection, whose publish is taken
// and whose close gives up on the flush.
TEST(Publisher, EveryStepEndsWhateverTheServerDoes) {
  for (BusShape shape : kAllBusShapes) {
    SCOPED_TRACE(ShapeName(shape));
    FakeBus bus(shape);
    setenv("NATSURI", bus.url().c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    base::Result<std::unique_ptr<Connection>> c = Publisher();
    ASSERT_TRUE(c.ok());
    const bool greeted = shape == BusShape::kPongThenDeaf;
    EXPECT_EQ(c.value->connected(), greeted);
    EXPECT_EQ(c.value->Publish(kSubject, "lost").ok(), greeted);
    c.value->Close();
    EXPECT_EQ(bus.accepted(), 1);
    RecordProperty(std::string("seconds_") + ShapeName(shape),
                   std::to_string(std::chrono::duration<double>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
  }
}

// The process is not ended here: the abort is handed back (the store's
// tests follow it to exit status 2 through a real process).
TEST(Publisher, EmptyAddressIsAnAbort) {
  for (bool set : {true, false}) {
    SCOPED_TRACE(set ? "empty" : "unset");
    if (set) {
      setenv("NATSURI", "", 1);
    } else {
      unsetenv("NATSURI");
    }
    base::Result<std::unique_ptr<Connection>> c = Publisher();
    EXPECT_TRUE(c.status.Is(base::Status::Kind::kAbort));
    EXPECT_EQ(c.status.message(), "empty connection stream");
    EXPECT_EQ(c.value, nullptr);
  }
}

}  // namespace
}  // namespace pub
