// The publisher against a real nats-server.
#include "pub/pub.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
  Publisher().value->Publish(kSubject, "to first");
  setenv("NATSURI", second.url().c_str(), 1);
  Publisher().value->Publish(kSubject, "to second");  // closed when dropped
  EXPECT_EQ(a.Wait(1), (std::vector<std::string>{"to first"}));
  EXPECT_EQ(b.Wait(1), (std::vector<std::string>{"to second"}));
}

TEST(Publisher, RefusedConnectionDoesNothing) {
  setenv("NATSURI", ("nats://127.0.0.1:" + std::to_string(testutil::FreePort())).c_str(), 1);
  std::unique_ptr<Connection> c = std::move(Publisher().value);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Publish(kSubject, "lost").message(), "Invalid Argument");
  c->Close();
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
