// Starting and ending children with real processes: what a child gets, how
// the exit path ends children in its order, and orphans.
//
// This binary is also the subject of the exit cases: run with
// PROCESS_TEST_SUBJECT=<mode> <dir>, it starts children as <mode> says,
// writes <dir>/ready and leaves by std::exit.
#include "browser/process.h"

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

namespace browser {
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
  setenv("PATH", (a + ":" + b).c_str(), 1);
  struct Case {
    std::string name;
    std::string found;  // "": not found
  } cases[] = {
      {"tool", b + "/tool"},  {"plain", b + "/plain"}, {"missing", ""},
      {a + "/tool", ""},      {b + "/tool", b + "/tool"}, {"", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = FindExecutable(c.name);
    EXPECT_EQ(r.ok(), !c.found.empty()) << c.name << ": " << r.status.message();
    EXPECT_EQ(r.value, c.found) << c.name;
  }
}

TEST(FreePort, CanBeBound) {
  Result<int> port = FreePort();
  ASSERT_TRUE(port.ok()) << port.status.message();
  EXPECT_GT(port.value, 0);
}

TEST(Environment, ChangesApplied) {
  EXPECT_EQ(ChangeEnvironment({"A=1", "B=2", "C=3"}, {{"B", std::nullopt}, {"C", "4"}, {"D", "5"}}),
            (std::vector<std::string>{"A=1", "C=4", "D=5"}));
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

// ---- The exit path ----

// Each child appends its name to <dir>/order when it gets SIGTERM, once
// the name `after` (if any) is there.
int Subject(const std::string& mode, const std::string& dir) {
  std::vector<std::unique_ptr<ChildProcess>>* kept = new std::vector<std::unique_ptr<ChildProcess>>;
  auto start = [&](const std::string& name, ExitStage stage, const std::string& after = "") {
    const std::string order = "\"" + dir + "/order\"";
    const std::string wait =
        after.empty() ? "" : "until grep -qx " + after + " " + order + "; do sleep 0.01; done; ";
    ChildLaunch launch = Shell("trap '" + wait + "echo " + name + " >> " + order +
                               "; exit 0' TERM; while :; do sleep 0.05; done");
    launch.exit_stage = stage;
    launch.term_grace = 60s;
    Result<std::unique_ptr<ChildProcess>> c = ChildProcess::Start(launch);
    if (!c.ok()) std::exit(3);
    kept->push_back(std::move(c.value));
  };
  if (mode == "order") {
    // Registered in the reverse of the exit order. The WebDriver server
    // ends only once the Playwright driver has: the two stages end side by
    // side, and the next one after both.
    start("other", ExitStage::kOther);
    start("driver", ExitStage::kPlaywrightDriver);
    start("webdriver", ExitStage::kWebDriver, "driver");
  } else if (mode == "orphan") {
    AdoptOrphans();
    // The child leaves a grandchild in a group of its own and exits: the
    // grandchild comes back to us.
    ChildLaunch launch = Shell("setsid sh -c 'echo $$ > \"" + dir +
                           "/orphan.new\"; mv \"" + dir + "/orphan.new\" \"" + dir +
                           "/orphan\"; exec sleep 300' &");
    Result<std::unique_ptr<ChildProcess>> c = ChildProcess::Start(launch);
    if (!c.ok() || !c.value->WaitFor(30s)) std::exit(3);
    while (!std::filesystem::exists(dir + "/orphan")) std::this_thread::sleep_for(10ms);
  }
  // Lets the children set their traps.
  std::this_thread::sleep_for(300ms);
  testutil::WriteFile(dir + "/ready", "");
  std::exit(0);  // the children are never stopped by their owner
}

TEST(ExitPath, EndsChildrenInStageOrder) {
  testutil::TempDir dir;
  testutil::ProcResult r = testutil::Run(
      {std::filesystem::read_symlink("/proc/self/exe"), dir.path()},
      {{"PROCESS_TEST_SUBJECT", "order"}}, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testutil::ReadFile(dir.File("order")), "driver\nwebdriver\nother\n");
}

TEST(ExitPath, EndsAdoptedOrphans) {
  testutil::TempDir dir;
  testutil::ProcResult r = testutil::Run(
      {std::filesystem::read_symlink("/proc/self/exe"), dir.path()},
      {{"PROCESS_TEST_SUBJECT", "orphan"}}, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const pid_t orphan = std::atoi(testutil::ReadFile(dir.File("orphan")).c_str());
  ASSERT_GT(orphan, 0);
  // Its new parent ended it before exiting (init reaps it after).
  std::optional<ProcessInfo> p = ReadProcess(orphan);
  const bool running = p && p->state != 'Z' && p->cmdline.find("sleep 300") != std::string::npos;
  EXPECT_FALSE(running) << "orphan left running: " << orphan;
  if (running) kill(orphan, SIGKILL);
}

}  // namespace
}  // namespace browser

int main(int argc, char** argv) {
  if (const char* mode = std::getenv("PROCESS_TEST_SUBJECT"); mode && argc > 1) {
    return browser::Subject(mode, argv[1]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
