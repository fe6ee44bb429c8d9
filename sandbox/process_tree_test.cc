// The browser side's processes in a container: what the crawler kills as a
// tree, and what it spares.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proc/child.h"
#include "proc/table.h"
#include "sandbox/container.h"
#include "testutil/testutil.h"

namespace sandbox {
namespace {

// `script` in bash, with $MARK set to `mark`: a name for the processes it
// starts that is not on its own command line.
std::unique_ptr<proc::ChildProcess> Shell(const std::string& script, const std::string& mark) {
  proc::ChildLaunch launch;
  launch.argv = {"/bin/bash", "-c", script};
  launch.env = {"PATH=/usr/bin:/bin", "MARK=" + mark};
  base::Result<std::unique_ptr<proc::ChildProcess>> child = proc::ChildProcess::Start(launch);
  EXPECT_TRUE(child.ok()) << child.status.message();
  return std::move(child.value);
}

// Waits until `n` processes with `marker` on their command line run.
void WaitFor(const std::string& marker, int n) {
  for (int i = 0; i < 500 && testutil::CountProcesses(marker) < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(testutil::CountProcesses(marker), n) << marker;
}

// Children, grandchildren left behind by a parent that exited (which come
// back to this process), a parent that ignores SIGTERM and one in a group
// and session of its own: each of them goes, and the child started before
// the tree, with its own child, stays.
TEST(ProcessTree, KillsEveryMemberAndSparesTheChildrenBefore) {
  const std::string tag = "ptree" + std::to_string(getpid());
  const std::string spare = "spare" + tag;
  std::unique_ptr<proc::ChildProcess> before = Shell("(exec -a \"$MARK\" sleep 600) & wait", spare);
  ASSERT_NO_FATAL_FAILURE(WaitFor(spare, 1));
  const std::vector<proc::ProcessInfo> spared = proc::Descendants(before->pid());
  ASSERT_EQ(spared.size(), 1u);

  base::Result<std::unique_ptr<ProcessTree>> tree = ProcessTree::Adopt();
  ASSERT_TRUE(tree.ok()) << tree.status.message();
  const std::string member = "member" + tag;
  const std::string sleeper = "exec -a \"$MARK\" sleep 600";
  struct Case {
    const char* what;
    std::string script;
    int processes;  // members named so once started
  };
  const Case cases[] = {
      {"a child", sleeper, 1},
      {"a parent that exits, leaving two", "(" + sleeper + ") & (" + sleeper + ") & exit 0", 2},
      {"a parent that ignores SIGTERM", "trap '' TERM; (" + sleeper + ") & wait", 1},
      {"a session of its own", "setsid bash -c '" + sleeper + "' & wait", 1},
  };
  std::vector<std::unique_ptr<proc::ChildProcess>> owned;
  int expected = 0;
  for (const Case& c : cases) {
    owned.push_back(Shell(c.script, member));
    expected += c.processes;
  }
  ASSERT_NO_FATAL_FAILURE(WaitFor(member, expected));
  const std::set<pid_t> members = tree.value->Members();
  for (const proc::ProcessInfo& p : spared) EXPECT_FALSE(members.count(p.pid));
  EXPECT_FALSE(members.count(before->pid()));

  std::set<pid_t> reaped_by_owner;
  tree.value->KillAll([&](pid_t pid) {
    for (auto& child : owned) {
      if (child->pid() == pid) {
        child->Reap();
        reaped_by_owner.insert(pid);
        return true;
      }
    }
    return false;
  });
  EXPECT_EQ(testutil::CountProcesses(member), 0);
  EXPECT_EQ(tree.value->Members(), std::set<pid_t>{});
  // The owners' children were reaped by their owners; nothing of the tree
  // is left a zombie.
  for (auto& child : owned) EXPECT_TRUE(reaped_by_owner.count(child->pid()));
  for (pid_t pid : members) EXPECT_FALSE(proc::ReadProcess(pid).has_value()) << pid;
  // The spared ones still run.
  EXPECT_FALSE(before->Poll().has_value());
  for (const proc::ProcessInfo& p : spared) {
    EXPECT_TRUE(proc::StillRunning(p));
    kill(p.pid, SIGKILL);
  }
  before->Stop();
}

// Where this process may make a user namespace and chroot in it (a host
// such as this one), the browsers' sandboxes are possible.
TEST(ProcessTree, BrowserSandboxesPossibleOnTheHost) { EXPECT_TRUE(BrowserSandboxesPossible()); }

}  // namespace
}  // namespace sandbox
