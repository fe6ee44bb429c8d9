// The run command's helpers: the loopback page server and the bus
// subscriber, as the run command drives them.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nats/nats.h>

#include "testutil/testutil.h"

namespace {

const std::string kTools = TOOLS_DIR;

// Polls until `done` holds, for up to ten seconds; true if it did.
template <typename F>
bool Eventually(F done) {
  // 200 tries with a 50 ms sleep after each make up the ten seconds; time spent inside `done`
  // comes on top.
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the final sleep, so a condition that came true during those 50 ms still
  // counts.
  return done();
}

TEST(PageServe, ServesTheDirectoryOnTheWrittenPort) {
  testutil::TempDir dir;
  std::filesystem::create_directory(dir.File("root"));
  testutil::WriteFile(dir.File("root/sample.html"), "<p>58.50</p>");
  // This file sits beside root, not under it, so the `/../` request below has something real to
  // reach for.
  testutil::WriteFile(dir.File("secret.txt"), "outside");
  const std::string port_file = dir.File("port");

  testutil::Child server({kTools + "/pageserve", dir.File("root"), port_file}, {});
  // pageserve binds first and then renames the finished file into place, so once the file exists
  // it holds the whole number and stoi can parse it.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(port_file); }));
  const int port = std::stoi(testutil::ReadFile(port_file));
  ASSERT_GT(port, 0);

  httplib::Client client("127.0.0.1", port);
  auto page = client.Get("/sample.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>58.50</p>");
  auto missing = client.Get("/other.html");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto outside = client.Get("/../secret.txt");
  ASSERT_TRUE(outside);
  EXPECT_NE(outside->body, "outside");

  server.Signal(SIGTERM);
  // pageserve installs no handler for SIGTERM, so the signal itself ends it and Wait reports a
  // signal, not an exit code.
  EXPECT_EQ(server.Wait().signal, SIGTERM);
}

TEST(NatsSub, PrintsEachPayloadOnALineOnceReady) {
  testutil::NatsServer nats;
  testutil::TempDir dir;
  const std::string ready = dir.File("ready");
  const std::string out = dir.File("messages");
  // The words after the script become $0 to $3. With exec, natssub takes over the shell's process,
  // so the SIGTERM sent later reaches it and not a parent shell.
  testutil::Child sub({"/bin/sh", "-c",
                       "exec \"$0\" \"$1\" vuvud-uvadure \"$2\" > \"$3\"",
                       kTools + "/natssub", nats.url(), ready, out},
                      {});
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));

  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, nats.url().c_str()), NATS_OK);
  natsConnection_PublishString(nc, "vuvud-uvadure", R"({"message":"add new institution"})");
  // Published between the two wanted messages, so a subscriber that ignored its subject would put
  // this text in the middle of the output.
  natsConnection_PublishString(nc, "other-subject", "not this one");
  natsConnection_PublishString(nc, "vuvud-uvadure", R"({"message":"change registered"})");
  // Publishing only buffers; the flush waits for the server's answer, so the messages have left
  // before the connection is destroyed.
  natsConnection_Flush(nc);
  natsConnection_Destroy(nc);

  const std::string want =
      "{\"message\":\"add new institution\"}\n{\"message\":\"change registered\"}\n";
  // Delivery to natssub is asynchronous, so the file is read afresh on each poll until both lines
  // are there.
  EXPECT_TRUE(Eventually([&] { return testutil::ReadFile(out) == want; }))
      << testutil::ReadFile(out);
  sub.Signal(SIGTERM);
  sub.Wait();
}

TEST(NatsSub, FailsWhenTheServerIsUnreachable) {
  testutil::TempDir dir;
  auto r = testutil::Run({kTools + "/natssub", "nats://127.0.0.1:1", "vuvud-uvadure",
                          dir.File("ready")},
                         {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("natssub:"), std::string::npos) << r.err;
  // natssub creates the ready file only after connecting and subscribing, so a failed connection
  // must leave none behind.
  EXPECT_FALSE(std::filesystem::exists(dir.File("ready")));
}

}  // namespace
