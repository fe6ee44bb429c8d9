// The browser side's two boundaries, each through its one interface: what
// joins it (a child, its children, one that left for a session of its own)
// ends with it, and the child is reaped by its owner.
#include "sandbox/boundary.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proc/find.h"
#include "testutil/testutil.h"

namespace sandbox {
namespace {

base::Result<std::unique_ptr<Boundary>> Namespaces() {
  base::Result<std::string> pasta = proc::FindExecutable("pasta", std::getenv("PATH"));
  if (!pasta.ok()) return pasta.status;
  const std::vector<Endpoint> host = HostAddresses();
  base::Result<std::unique_ptr<PrivateNetwork>> net =
      PrivateNetwork::Make({pasta.value, {"PATH=/usr/bin:/bin"}, host, {}});
  if (!net.ok()) return net.status;
  return StartNamespaces(std::move(net.value));
}

void WaitFor(const std::string& marker, int n) {
  for (int i = 0; i < 500 && testutil::CountProcesses(marker) < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(testutil::CountProcesses(marker), n) << marker;
}

TEST(Boundary, EndEndsEverythingThatJoined) {
  struct Case {
    const char* name;
    std::function<base::Result<std::unique_ptr<Boundary>>()> start;
  };
  const Case cases[] = {{"namespaces", Namespaces}, {"container", StartContainer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mark = std::string("boundary-") + c.name + std::to_string(getpid());
    base::Result<std::unique_ptr<Boundary>> boundary = c.start();
    ASSERT_TRUE(boundary.ok()) << boundary.status.message();
    proc::ChildLaunch launch;
    launch.argv = {"/bin/bash", "-c",
                   "(exec -a \"$MARK\" sleep 600) & "
                   "(setsid bash -c 'exec -a \"$MARK\" sleep 600' &); "
                   "exec -a \"$MARK\" sleep 600"};
    launch.env = {"PATH=/usr/bin:/bin", "MARK=" + mark};
    base::Result<std::unique_ptr<proc::ChildProcess>> child =
        boundary.value->Join(std::move(launch));
    ASSERT_TRUE(child.ok()) << child.status.message();
    ASSERT_NO_FATAL_FAILURE(WaitFor(mark, 3));

    std::vector<pid_t> claimed;
    boundary.value->End([&](pid_t pid) {
      if (pid != child.value->pid()) return false;
      claimed.push_back(pid);
      child.value->Reap();
      return true;
    });
    EXPECT_EQ(claimed, std::vector<pid_t>{child.value->pid()});
    EXPECT_EQ(testutil::CountProcesses(mark), 0);
    // Reaped by its owner: nothing of ours is left to wait for.
    EXPECT_EQ(waitpid(child.value->pid(), nullptr, WNOHANG), -1);
  }
}

}  // namespace
}  // namespace sandbox
