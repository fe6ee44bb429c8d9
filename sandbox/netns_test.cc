// The browser side's private network, through a pasta that first runs as
// itself and then refuses the device made for it: either way a socket of
// the private network reaches the one loopback endpoint it is given, and no
// other port of the machine.
//
// NETNS_TEST_CHILD=1 <port> <other>: the subject; makes the private network
// with 127.0.0.1:<port> as its one local endpoint and prints what that says
// through it, then whether <other> answers.
#include "sandbox/netns.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "sandbox/local_net.h"
#include "proc/find.h"
#include "testutil/testutil.h"

namespace sandbox {
namespace {

using namespace std::chrono_literals;

// A connection through `net` to 127.0.0.1:`port`; -1 when refused.
int Connect(PrivateNetwork& net, int port) {
  base::Result<int> fd = net.Socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
  if (!fd.ok()) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd.value, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd.value;
  close(fd.value);
  return -1;
}

int Subject(int port, int other) {
  base::Result<std::string> pasta = proc::FindExecutable("pasta", std::getenv("PATH"));
  if (!pasta.ok()) return 1;
  const std::vector<Endpoint> host = HostAddresses();
  base::Result<std::unique_ptr<PrivateNetwork>> net = PrivateNetwork::Make(
      {pasta.value, {"PATH=/usr/bin:/bin"}, host,
       LocalEndpoints({"http://127.0.0.1:" + std::to_string(port) + "/"}, host)});
  if (!net.ok()) {
    std::fprintf(stderr, "%s\n", net.status.message().c_str());
    return 1;
  }
  const int fd = Connect(*net.value, port);
  if (fd < 0) return 2;
  char buf[16] = {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  std::printf("%s\n", n > 0 ? buf : "");
  const int refused = Connect(*net.value, other);
  std::printf("%s\n", refused < 0 ? "refused" : "reached");
  if (refused >= 0) close(refused);
  return 0;
}

TEST(PrivateNetwork, ReachesItsOneLocalEndpointWithTheDeviceMadeForPastaOrItsOwn) {
  // A port on the machine's loopback that says hello.
  int hello_port = 0;
  const int server = testutil::ListenOnLoopback(&hello_port);
  ASSERT_GE(server, 0);
  std::thread hello([server] {
    for (;;) {
      const int c = accept(server, nullptr, nullptr);
      if (c < 0) return;
      (void)!write(c, "hello", 5);
      close(c);
    }
  });
  const std::string port = std::to_string(hello_port);
  // Another port that listens on the machine's loopback, not given.
  int other_port = 0;
  const int other = testutil::ListenOnLoopback(&other_port);
  ASSERT_GE(other, 0);

  struct Case {
    const char* name;
    const char* refuse;  // what the pasta on PATH fails on
    const char* devices;  // the devices it was started on
  } cases[] = {{"takes the device", "no such argument", "tap0\n"},
               {"refuses it", "tap0", "tap0\ntap1\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::WriteExecutable(dir.File("pasta"),
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do\n"
                        "  case \"$prev\" in --ns-ifname) echo \"$a\" >> \"$(dirname \"$0\")/devices\";; esac\n"
                        "  [ \"$a\" = '" + std::string(c.refuse) + "' ] && exit 1\n"
                        "  prev=\"$a\"\n"
                        "done\n"
                        "exec /usr/bin/pasta \"$@\"\n");
    const testutil::ProcResult r = testutil::Run(
        {std::filesystem::read_symlink("/proc/self/exe"), port, std::to_string(other_port)},
        {{"NETNS_TEST_CHILD", "1"}, {"PATH", testutil::PathWith(dir.path())}}, 60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "hello\nrefused\n");
    EXPECT_EQ(testutil::ReadFile(dir.File("devices")), c.devices);
  }
  shutdown(server, SHUT_RDWR);
  close(server);
  close(other);
  hello.join();
}

// The relay carries its endpoint while this machine serves it, and the
// endpoint is refused in there, as it is here, while nobody does.
TEST(LocalRelay, CarriesItsEndpointOnlyWhileItIsServed) {
  const int port = testutil::FreePort();
  base::Result<std::string> pasta = proc::FindExecutable("pasta", std::getenv("PATH"));
  ASSERT_TRUE(pasta.ok()) << pasta.status.message();
  const std::vector<Endpoint> host = HostAddresses();
  base::Result<std::unique_ptr<PrivateNetwork>> net = PrivateNetwork::Make(
      {pasta.value, {"PATH=/usr/bin:/bin"}, host,
       LocalEndpoints({"http://127.0.0.1:" + std::to_string(port) + "/"}, host)});
  ASSERT_TRUE(net.ok()) << net.status.message();
  // Whether a connection through the network is taken, within a few
  // seconds of asking.
  auto reached = [&](bool want) {
    for (int i = 0; i < 50; ++i) {
      const int fd = Connect(*net.value, port);
      if (fd >= 0) close(fd);
      if ((fd >= 0) == want) return want;
      std::this_thread::sleep_for(100ms);
    }
    return !want;
  };
  EXPECT_FALSE(reached(false));
  int bound = port;
  const int server = testutil::ListenOnLoopback(&bound);
  ASSERT_GE(server, 0) << port;
  EXPECT_TRUE(reached(true));
  close(server);
  EXPECT_FALSE(reached(false));
}

}  // namespace
}  // namespace sandbox

int main(int argc, char** argv) {
  if (std::getenv("NETNS_TEST_CHILD") && argc > 2) {
    return sandbox::Subject(std::atoi(argv[1]), std::atoi(argv[2]));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
