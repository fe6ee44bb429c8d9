// Which directories a run removes from the temporary directory: only run
// directories of this user whose owner is gone.
#include "sandbox/rundir.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "proc/child.h"
#include "proc/environment.h"
#include "proc/table.h"
#include "testutil/testutil.h"

namespace sandbox {
namespace {

namespace fs = std::filesystem;

// A pid that was ours and is gone (reaped).
pid_t DeadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

unsigned long long StartOf(pid_t pid) { return proc::ReadProcess(pid)->start_time; }

// A directory under `base` named `name`, with a marker holding `marker`
// unless that is empty, and a file inside, as a run leaves them.
std::string MakeRunDir(const std::string& base, const std::string& name,
                       const std::string& marker) {
  const std::string dir = base + "/" + name;
  fs::create_directories(dir + "/tmp/org.chromium.Chromium.x");
  std::ofstream(dir + "/tmp/org.chromium.Chromium.x/f") << "x";
  if (!marker.empty()) std::ofstream(dir + "/.owner") << marker;
  return dir;
}

std::string Mark(pid_t pid, unsigned long long start) {
  return std::to_string(pid) + " " + std::to_string(start) + "\n";
}

struct SweepCase {
  const char* name;
  // Makes the entry under the base directory; returns its path.
  std::function<std::string(const std::string& base)> make;
  bool removed;
};

class Sweep : public testing::TestWithParam<SweepCase> {};

TEST_P(Sweep, RemovesOnlyRunDirectoriesOfGoneOwners) {
  testutil::TempDir base;
  const std::string entry = GetParam().make(base.path());
  RemoveStaleRunDirectories(base.path());
  EXPECT_EQ(!fs::exists(fs::symlink_status(entry)), GetParam().removed);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Sweep,
    testing::Values(
        SweepCase{"owner_gone",
                  [](const std::string& b) {
                    return MakeRunDir(b, "rate-crawler.gone", Mark(DeadPid(), 1));
                  },
                  true},
        // The pid runs again, as another process (another start time).
        SweepCase{"pid_reused",
                  [](const std::string& b) {
                    return MakeRunDir(b, "rate-crawler.reused",
                                      Mark(getpid(), StartOf(getpid()) + 1));
                  },
                  true},
        SweepCase{"owner_running",
                  [](const std::string& b) {
                    return MakeRunDir(b, "rate-crawler.live",
                                      Mark(getpid(), StartOf(getpid())));
                  },
                  false},
        // An owner this process cannot see (another pid namespace) still
        // holds the marker's lock.
        SweepCase{"owner_holds_lock",
                  [](const std::string& b) {
                    const std::string dir =
                        MakeRunDir(b, "rate-crawler.locked", Mark(DeadPid(), 1));
                    static int held = -1;
                    if (held >= 0) close(held);
                    held = open((dir + "/.owner").c_str(), O_RDONLY | O_CLOEXEC);
                    flock(held, LOCK_EX);
                    return dir;
                  },
                  false},
        SweepCase{"unmarked",
                  [](const std::string& b) { return MakeRunDir(b, "rate-crawler.new", ""); },
                  false},
        SweepCase{"other_name",
                  [](const std::string& b) {
                    return MakeRunDir(b, "crawler.gone", Mark(DeadPid(), 1));
                  },
                  false},
        SweepCase{"symlink_to_a_gone_run",
                  [](const std::string& b) {
                    const std::string target = MakeRunDir(b, "elsewhere", Mark(DeadPid(), 1));
                    fs::create_directory_symlink(target, b + "/rate-crawler.link");
                    return b + "/rate-crawler.link";
                  },
                  false},
        SweepCase{"another_users",
                  [](const std::string& b) {
                    const std::string dir =
                        MakeRunDir(b, "rate-crawler.theirs", Mark(DeadPid(), 1));
                    if (chown(dir.c_str(), geteuid() + 1, getegid()) != 0) {
                      ADD_FAILURE() << "cannot give " << dir << " away (needs root)";
                    }
                    return dir;
                  },
                  false}),
    [](const testing::TestParamInfo<SweepCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sandbox
