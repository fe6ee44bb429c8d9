// BROWSER_ISOLATION=container through the binary: refused, in one line and
// with exit status 2, wherever the crawler does not head a container's
// processes (so that a container could not end its browsers with it);
// taken as the first process of a PID namespace or as the child of a small
// init there. An unknown store option then ends the runs that pass the
// check, before any browser starts.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc/find.h"
#include "testutil/testutil.h"

namespace {

using namespace std::chrono_literals;

constexpr char kRefused[] = "BROWSER_ISOLATION=container: ";

std::string Tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  base::Result<std::string> found = proc::FindExecutable(name, path ? path : "");
  return found.ok() ? found.value : name;
}

// Whether a container runtime marked this machine as a container (as the
// machine the tests run on may be).
bool MachineMarked() {
  for (const char* mark : {"/run/.containerenv", "/.dockerenv", "/run/systemd/container"}) {
    if (access(mark, F_OK) == 0) return true;
  }
  return false;
}

struct Case {
  const char* name;
  std::vector<std::string> prefix;  // what runs the crawler
  testutil::EnvChanges env;
  bool refused;
  const char* says;  // in standard error
};

TEST(ContainerCheck, ContainerModeOnlyAtTheHeadOfAContainer) {
  const std::vector<std::string> pid_namespace = {Tool("unshare"), "--user", "--map-root-user", "--pid",
                                                  "--fork", "--mount-proc"};
  std::vector<std::string> under_init = pid_namespace;
  for (const std::string& arg : {Tool("catatonit"), std::string("--")}) under_init.push_back(arg);
  const std::vector<Case> cases = {
      // This machine as it is: a host, or the container the tests run in,
      // where the crawler is one process among others.
      {"as a child of this process", {}, {}, true, ""},
      {"marked as a container, not its first process", {}, {{"container", "podman"}}, true,
       "the crawler is not the container's first process"},
      // Taken only where this machine is itself marked as a container.
      {"first process, no mark but the machine's", pid_namespace,
       {{"container", std::nullopt}, {"KUBERNETES_SERVICE_HOST", std::nullopt}}, !MachineMarked(),
       MachineMarked() ? "" : "not in a container"},
      {"first process", pid_namespace, {{"container", "podman"}}, false, ""},
      {"child of a small init", under_init, {{"container", "podman"}}, false, ""},
      {"child of a shell that is PID 1",
       [&] {
         std::vector<std::string> p = pid_namespace;
         for (const char* arg : {"/bin/sh", "-c", "\"$@\"; exit $?", "sh"}) p.push_back(arg);
         return p;
       }(),
       {{"container", "podman"}}, true, "(PID 1 is \"sh\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::EnvChanges env = {
        {"WHO", "apa"},
        {"DBURI", dir.File("rates.db") + "?_txlock=sometimes"},
        {"NATSURI", "nats://127.0.0.1:" + std::to_string(testutil::FreePort())},
        {"APA", "http://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/"},
        {"BROWSER_ISOLATION", "container"}};
    for (const auto& [k, v] : c.env) env[k] = v;
    std::vector<std::string> argv = c.prefix;
    argv.push_back(testutil::CrawlerBinary());
    const testutil::ProcResult r = testutil::Run(argv, env, 2min);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    if (!c.refused) {
      // Past the check: the store's option is what ends it.
      EXPECT_EQ(r.err.find(kRefused), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("unknown _txlock"), std::string::npos) << r.err;
      continue;
    }
    // One line: why, and what to set instead.
    EXPECT_EQ(r.err.rfind(kRefused, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find("unset BROWSER_ISOLATION"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{});  // no store made
  }
}

}  // namespace
