// When the browser side's private network cannot be made, the run says
// why, through the real binary: which call failed with which error, and
// what to install or allow. The run ends as a driver that cannot start
// does: ERROR "could not start automation driver", exit status 1.
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/harness.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace reliability {
namespace {

using testutil::Crawl;
using testutil::ProcResult;

struct Refusal {
  const char* name;
  // Put before the crawler (a wrapper that takes something away).
  std::vector<std::string> prefix;
  testutil::EnvChanges env;
  std::vector<std::string> says;  // in the line's "error"
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, TheErrorNamesTheCause) {
  const Refusal& c = GetParam();
  if (geteuid() != 0 && !c.prefix.empty() && c.prefix[0] == "/usr/bin/unshare") {
    GTEST_SKIP() << "needs root";
  }
  Crawl crawl;
  Tag tag;
  testutil::EnvChanges env = c.env;
  env["APA"] = crawl.url("/apa/sample.html");
  const ProcResult r = WaitCrawler(*StartCrawler(crawl, tag, "apa", env, c.prefix), tag);
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  const nlohmann::json last = LastLine(r);
  EXPECT_EQ(last.value("level", ""), "ERROR") << Describe(r);
  EXPECT_EQ(last.value("msg", ""), "could not start automation driver") << Describe(r);
  const std::string error = last.value("error", "");
  for (const std::string& s : c.says) EXPECT_NE(error.find(s), std::string::npos) << error;
  EXPECT_TRUE(StoredReadings(crawl.db_path()).empty());
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
}

INSTANTIATE_TEST_SUITE_P(
    Network, Refused,
    testing::Values(
        Refusal{"NoPasta", {}, {{"PATH", "/nonexistent"}}, {"pasta not found", "install passt"}},
        Refusal{"UserNamespacesRefused",
                {DENY_USERNS},
                {},
                {"clone(CLONE_NEWUSER", "Operation not permitted", "seccomp"}},
        Refusal{"NoTunDevice",
                {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                 "mount -t tmpfs none /dev/net && exec \"$0\" \"$@\""},
                {},
                {"opening /dev/net/tun", "No such file or directory"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
