// Nothing a process started survives it: the driver and the browsers of a
// small program (debris_tool) are listed while it runs and must all be gone
// after each way it can end.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proc/child.h"
#include "proc/environment.h"
#include "proc/table.h"
#include "testutil/testutil.h"

namespace {

using Proc = proc::ProcessInfo;
using proc::Descendants;
using proc::StillRunning;

std::vector<Proc> Survivors(const std::vector<Proc>& procs) {
  std::vector<Proc> out;
  for (const Proc& p : procs) {
    if (StillRunning(p)) out.push_back(p);
  }
  return out;
}

bool Has(const std::vector<Proc>& procs, const std::string& needle) {
  for (const Proc& p : procs) {
    if (p.cmdline.find(needle) != std::string::npos) return true;
  }
  return false;
}

struct Case {
  const char* name;
  const char* mode;
  int exit_code;  // -1: ended by `signal`
  int signal;
  // BROWSER_ISOLATION. In a container a crawler that is killed or crashes
  // is not ended by the side but with the container, so only the orderly
  // ends are cases there.
  const char* isolation = "";
};

class DebrisTest : public ::testing::TestWithParam<Case> {};

TEST_P(DebrisTest, NothingOutlivesTheProcess) {
  const Case& c = GetParam();
  testutil::TempDir dir;
  // The tool's output goes to a file: a survivor holding a pipe of ours
  // would keep the wait for the tool from ever ending.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$DEBRIS_DIR/out\" 2>&1",
                                   DEBRIS_TOOL, c.mode, "chromium", "firefox"};
#ifdef BROWSER_HAVE_WEBKITGTK
  argv.push_back("webkit");
#endif
  testutil::Child tool(argv, {{"DEBRIS_DIR", dir.path()}, {"BROWSER_ISOLATION", c.isolation}});

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (access(dir.File("ready").c_str(), F_OK) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::optional<Proc> self = proc::ReadProcess(tool.pid());
    if (!self || self->state == 'Z') break;  // it failed
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (access(dir.File("ready").c_str(), F_OK) != 0) {
    tool.Wait(std::chrono::seconds(5));
    FAIL() << "the tool did not get ready: " << testutil::ReadFile(dir.File("out"));
  }

  const std::vector<Proc> started = Descendants(tool.pid());
  EXPECT_TRUE(Has(started, "run-driver"));
  EXPECT_TRUE(Has(started, "chromium"));
  EXPECT_TRUE(Has(started, "firefox"));
#ifdef BROWSER_HAVE_WEBKITGTK
  EXPECT_TRUE(Has(started, "WebKitWebDriver"));
  EXPECT_TRUE(Has(started, "Xvfb"));
#endif

  if (c.signal == SIGKILL) {
    tool.Signal(SIGKILL);
  } else {
    testutil::WriteFile(dir.File("go"), "");
  }
  testutil::ProcResult r = tool.Wait(std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, c.exit_code) << testutil::ReadFile(dir.File("out"));
  EXPECT_EQ(r.signal, c.signal);

  std::vector<Proc> left = Survivors(started);
  if (c.signal == 0) {
    // An orderly exit waits for the driver, which waits for its browsers.
    for (const Proc& p : left) ADD_FAILURE() << "still there at exit: " << p.pid << " " << p.cmdline;
  } else {
    // Cleanup after a kill or a crash takes the driver a moment.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      left = Survivors(started);
    }
    for (const Proc& p : left) ADD_FAILURE() << "left behind: " << p.pid << " " << p.cmdline;
  }
  // A failed run must not leave its debris to the next one.
  for (const Proc& p : left) {
    if (StillRunning(p)) kill(p.pid, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, DebrisTest,
    ::testing::Values(Case{"exit0", "exit0", 0, 0}, Case{"exit1", "exit1", 1, 0},
                      Case{"exit2", "exit2", 2, 0}, Case{"crash", "abort", -1, SIGABRT},
                      Case{"sigkill", "wait", -1, SIGKILL},
                      Case{"exit0_container", "exit0", 0, 0, "container"},
                      Case{"exit1_container", "exit1", 1, 0, "container"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
