// Starting and ending children with real processes: what a child gets and
// how its owner ends it.
#include "proc/child.h"
#include "proc/environment.h"
#include "proc/find.h"
#include "proc/table.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace proc {
namespace {

using namespace std::chrono_literals;

template <typename T>
using Result = base::Result<T>;

ChildLaunch Shell(const std::string& script) {
  ChildLaunch launch;
  launch.argv = {"/bin/sh", "-c", script};
  launch.env = {"PATH=/usr/bin:/bin"};
  return launch;
}

// Runs `launch` with its standard output to a pipe; what it wrote.
std::string Output(ChildLaunch launch) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  launch.fds[1] = out[1];
  Result<std::unique_ptr<ChildProcess>> c = ChildProcess::Start(std::move(launch));
  close(out[1]);
  EXPECT_TRUE(c.ok()) << c.status.message();
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(out[0]);
  if (c.ok()) {
    EXPECT_TRUE(c.value->WaitFor(30s).has_value());
  }
  return got;
}

TEST(FindExecutable, RegularExecutableFilesOnly) {
  testutil::TempDir dir;
  const std::string a = dir.File("a"), b = dir.File("b");
  std::filesystem::create_directories(a + "/tool");  // a directory: never
  std::filesystem::create_directories(b);
  testutil::WriteFile(a + "/plain", "");  // not executable
  testutil::WriteFile(b + "/tool", "#!/bin/sh\n");
  testutil::WriteFile(b + "/plain", "#!/bin/sh\n");
  chmod((b + "/tool").c_str(), 0755);
  chmod((b + "/plain").c_str(), 0755);
  const std::string search = a + ":" + b;
  struct Case {
    std::string name;
    std::string found;  // "": not found
  } cases[] = {
      {"tool", b + "/tool"},  {"plain", b + "/plain"}, {"missing", ""},
      {a + "/tool", ""},      {b + "/tool", b + "/tool"}, {"", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = FindExecutable(c.name, search);
    EXPECT_EQ(r.ok(), !c.found.empty()) << c.name << ": " << r.status.message();
    EXPECT_EQ(r.value, c.found) << c.name;
  }
}

TEST(Environment, ChangesAppliedAndLookedUp) {
  EXPECT_EQ(ChangeEnvironment({"A=1", "B=2", "C=3"}, {{"B", std::nullopt}, {"C", "4"}, {"D", "5"}}),
            (std::vector<std::string>{"A=1", "C=4", "D=5"}));
  const std::vector<std::string> env = {"AB=long", "A=", "B=x=y"};
  EXPECT_EQ(Lookup(env, "A"), "");
  EXPECT_EQ(Lookup(env, "B"), "x=y");
  EXPECT_EQ(Lookup(env, "AB"), "long");
  EXPECT_EQ(Lookup(env, "C"), std::nullopt);
}

TEST(ChildProcess, GetsWhatItsSpecSays) {
  testutil::TempDir dir;
  // Our handlers and mask must not leak into the child.
  testutil::OddSignalState odd;
  ChildLaunch launch = Shell(
      "echo \"$ONLY\" \"$HOME\"; pwd; cut -d' ' -f5 /proc/$$/stat; echo $$;"
      "read line <&3 && echo \"$line\";"
      "read nothing; echo \"stdin:$nothing\"");
  launch.env.push_back("ONLY=yes");
  launch.cwd = dir.path();
  int fd3[2];
  ASSERT_EQ(pipe2(fd3, O_CLOEXEC), 0);
  ASSERT_EQ(write(fd3[1], "via 3\n", 6), 6);
  close(fd3[1]);
  launch.fds[3] = fd3[0];
  const std::string out = Output(launch);
  close(fd3[0]);
  // Read by the child itself (a shell blocks signals now and then).
  ChildLaunch signals;
  signals.argv = {"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"};
  const std::string masks = Output(signals);
  EXPECT_EQ(masks, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 6u) << out;
  EXPECT_EQ(lines[0], "yes ");  // nothing but the given environment
  EXPECT_EQ(lines[1], std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(lines[2], lines[3]);  // a group of its own
  EXPECT_EQ(lines[4], "via 3");
  EXPECT_EQ(lines[5], "stdin:");  // /dev/null
}

TEST(ChildProcess, DescriptorsOfOursStayOurs) {
  // A pipe of ours that is not given to the child: the child must not hold
  // it, or our reader would never see its end.
  int p[2];
  ASSERT_EQ(pipe(p), 0);  // without close-on-exec on purpose
  const std::string check = "[ -e /proc/$$/fd/" + std::to_string(p[0]) + " ] || [ -e /proc/$$/fd/" +
                            std::to_string(p[1]) + " ] && echo leaked || echo closed";
  EXPECT_EQ(Output(Shell(check)), "closed\n");
  close(p[0]);
  close(p[1]);
}

TEST(ChildProcess, FailedExecIsAnError) {
  ChildLaunch launch;
  launch.argv = {"/nonexistent/tool"};
  Result<std::unique_ptr<ChildProcess>> c = ChildProcess::Start(launch);
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.status.message(), "starting /nonexistent/tool: No such file or directory");
}

TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
  Result<std::unique_ptr<ChildProcess>> c;
  std::thread([&c] { c = ChildProcess::Start(Shell("sleep 30")); }).join();
  ASSERT_TRUE(c.ok()) << c.status.message();
  EXPECT_FALSE(c.value->WaitFor(500ms).has_value());  // the death signal did not fire
  c.value->Stop();
  EXPECT_EQ(c.value->DescribeExit(), "killed by signal 15");
}

TEST(ChildProcess, StopEndsAChildThatIgnoresSigterm) {
  ChildLaunch launch = Shell("trap '' TERM; echo ready; sleep 30");
  launch.term_grace = 200ms;
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  launch.fds[1] = out[1];
  Result<std::unique_ptr<ChildProcess>> c = ChildProcess::Start(launch);
  close(out[1]);
  ASSERT_TRUE(c.ok());
  char buf[6];
  ASSERT_EQ(read(out[0], buf, sizeof buf), 6);  // the trap is set
  close(out[0]);
  c.value->Stop();
  EXPECT_EQ(c.value->DescribeExit(), "killed by signal 9");
  c.value->Stop();  // again: nothing to do
}

}  // namespace
}  // namespace proc

