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
  std::unique_ptr<Connection> c = Publisher();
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
  Publisher()->Publish(kSubject, "to first");
  setenv("NATSURI", second.url().c_str(), 1);
  Publisher()->Publish(kSubject, "to second");  // closed when dropped
  EXPECT_EQ(a.Wait(1), (std::vector<std::string>{"to first"}));
  EXPECT_EQ(b.Wait(1), (std::vector<std::string>{"to second"}));
}

TEST(Publisher, RefusedConnectionDoesNothing) {
  setenv("NATSURI", ("nats://127.0.0.1:" + std::to_string(testutil::FreePort())).c_str(), 1);
  std::unique_ptr<Connection> c = Publisher();
  EXPECT_EQ(c->Publish(kSubject, "lost").message(), "Invalid Argument");
  c->Close();
}

TEST(PublisherDeathTest, EmptyAddressAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("NATSURI", "", 1);
  EXPECT_EXIT(Publisher(), ::testing::ExitedWithCode(2), "^empty connection stream\n$");
  unsetenv("NATSURI");
  EXPECT_EXIT(Publisher(), ::testing::ExitedWithCode(2), "^empty connection stream\n$");
}

}  // namespace
}  // namespace pub
