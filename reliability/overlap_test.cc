// The first read runs on Chromium while Firefox and WebKit still launch.
// None of that may show: a launch that fails after the read has begun ends
// the run as a failed launch always did, with nothing of the read logged,
// stored or announced; a run whose launches all succeed writes its lines
// in the order they were made; and no run leaves a process or a temporary
// file behind.
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/harness.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace reliability {
namespace {

using testutil::Crawl;
using testutil::HttpServer;
using testutil::ProcResult;

const char kPagePath[] = "/overlap/apa.html";

// Every "msg", in order.
std::vector<std::string> Messages(const ProcResult& r) {
  std::vector<std::string> out;
  for (const auto& j : r.JSONLines()) out.push_back(j.value("msg", ""));
  return out;
}

// Serves `html` at kPagePath and creates `marker` when it is first asked
// for.
void ServeMarking(HttpServer& pages, const std::string& html, const std::string& marker) {
  pages.Handle(kPagePath, [html, marker](const HttpServer::Request&) {
    if (!std::filesystem::exists(marker)) testutil::WriteFile(marker, "");
    HttpServer::Response r;
    r.body = html;
    return r;
  });
}

// An executable that stands in for a browser or WebDriver server and fails
// its launch, but only once the page has been asked for: by then the read
// on Chromium has begun.
std::string LateFailingExecutable(const testutil::TempDir& dir, const std::string& marker) {
  const std::string path = dir.File("late-failing-launch");
  testutil::WriteExecutable(path,
                      "#!/bin/sh\n"
                      "i=0\n"
                      "while [ ! -e '" + marker + "' ] && [ $i -lt 1200 ]; do\n"
                      "  sleep 0.05; i=$((i+1))\n"
                      "done\n"
                      "echo 'late-failing launch' >&2\n"
                      "exit 3\n");
  return path;
}

// Whatever the run left in its TMPDIR, one name a line.
std::string Leftovers(const std::string& tmpdir) {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(tmpdir)) {
    out += e.path().filename().string() + "\n";
  }
  return out;
}

struct LateFailure {
  const char* name;
  const char* variable;  // the launch's executable
};

class LateLaunchFailure : public testing::TestWithParam<LateFailure> {};

TEST_P(LateLaunchFailure, EndsTheRunWithNothingOfTheRead) {
  Crawl crawl;
  Tag tag;
  const std::string marker = crawl.dir().File("page-asked-for");
  const std::string tmpdir = tag.dir();  // the crawler's TMPDIR
  ServeMarking(crawl.pages(), SamplePage("apa"), marker);

  auto child = StartCrawler(crawl, tag, "apa",
                            {{"APA", crawl.url(kPagePath)},
                             {GetParam().variable, LateFailingExecutable(crawl.dir(), marker)}});
  const ProcResult r = WaitCrawler(*child, tag);

  EXPECT_GE(crawl.pages().hits(kPagePath), 1) << "the read never began";
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(Messages(r), (std::vector<std::string>{"opened database", "could not start browser"}))
      << Describe(r);
  EXPECT_EQ(LastLine(r).value("level", ""), "ERROR");
  EXPECT_TRUE(crawl.Institutions().empty());
  EXPECT_TRUE(crawl.Histories().empty());
  EXPECT_TRUE(crawl.Messages(0).empty());
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
  EXPECT_EQ(Leftovers(tmpdir), "");
}

INSTANTIATE_TEST_SUITE_P(Engines, LateLaunchFailure,
                         testing::Values(LateFailure{"Firefox", "FIREFOX_PATH"},
                                         LateFailure{"WebKit", "WEBKIT_WEBDRIVER"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A launch that fails while the first read is still waiting on its page
// ends the run as soon as it is known: the read is abandoned (this page
// never answers, and its navigation would wait 120 s), with the lines of a
// failed launch and nothing stored.
TEST(LaunchFailure, EndsTheRunWhileTheReadStillWaits) {
  Crawl crawl;
  Tag tag;
  crawl.pages().Hang(kPagePath);
  auto child = StartCrawler(crawl, tag, "apa",
                            {{"APA", crawl.url(kPagePath)}, {"FIREFOX_PATH", "/bin/false"}});
  const ProcResult r = WaitCrawler(*child, tag, std::chrono::seconds(60));
  EXPECT_EQ(r.signal, 0) << "the run did not end by itself: " << Describe(r);
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(Messages(r), (std::vector<std::string>{"opened database", "could not start browser"}))
      << Describe(r);
  EXPECT_NE(LastLine(r).value("error", "").find("firefox: "), std::string::npos) << Describe(r);
  EXPECT_TRUE(crawl.Histories().empty());
  EXPECT_TRUE(crawl.Messages(0).empty());
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
}

// The apa sample page, with its figures zeroed (so the reader rejects them)
// on the engines that `script_condition` picks.
std::string ApaPageZeroedWhen(const std::string& script_condition) {
  return Replaced(SamplePage("apa"), "</body>",
                     "<script>if (" + script_condition + ") {"
                     " document.getElementById('currency-buy-USD').textContent = '0';"
                     " }</script></body>");
}

// A log line's time ("2006-01-02T15:04:05[.fraction]zone", the fraction
// without trailing zeros) as text that sorts as the times do, within one
// zone.
std::string Sortable(const std::string& time) {
  if (time.size() < 19) return time;
  std::string fraction;
  size_t i = 19;
  if (i < time.size() && time[i] == '.') {
    for (++i; i < time.size() && isdigit(static_cast<unsigned char>(time[i])); ++i) {
      fraction += time[i];
    }
  }
  fraction.resize(9, '0');
  return time.substr(0, 19) + "." + fraction;
}

struct OrderCase {
  const char* name;
  std::string page;
  int exit_code;
  std::vector<std::string> messages;
};

TEST(HeldLines, ComeOutWholeAndInTheirOrder) {
  const OrderCase cases[] = {
      {"read on Chromium", SamplePage("apa"), 0,
       {"opened database", "parsed", "getting latest", "adding new item to table: ", "executed",
        "SUCCESS - task executed"}},
      // Chromium's read fails during the launches; the retry on Firefox
      // waits for them.
      {"retried on Firefox", ApaPageZeroedWhen("navigator.userAgentData"), 0,
       {"opened database", "apa: institution not parsed: ", "parsed", "getting latest",
        "adding new item to table: ", "executed", "SUCCESS - task executed"}},
      {"failed on both", ApaPageZeroedWhen("true"), 1,
       {"opened database", "apa: institution not parsed: ", "executed",
        "task executed with errors"}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Crawl crawl;
    Tag tag;
    const std::string tmpdir = tag.dir();  // the crawler's TMPDIR
    ServeMarking(crawl.pages(), c.page, crawl.dir().File("asked"));
    auto child = StartCrawler(crawl, tag, "apa", {{"APA", crawl.url(kPagePath)}});
    const ProcResult r = WaitCrawler(*child, tag);

    EXPECT_EQ(r.exit_code, c.exit_code) << Describe(r);
    // The runner's ERROR line is the error's text, which goes on with the
    // record; its start is enough here.
    std::vector<std::string> got = Messages(r);
    for (std::string& m : got) {
      if (m.rfind("apa: institution not parsed: ", 0) == 0) m = "apa: institution not parsed: ";
    }
    EXPECT_EQ(got, c.messages) << Describe(r);
    // Each line's time is that of its call, so held lines keep their order.
    const auto lines = r.JSONLines();
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_LE(Sortable(lines[i - 1].value("time", "")), Sortable(lines[i].value("time", "")))
          << "line " << i;
    }
    EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
    EXPECT_EQ(Leftovers(tmpdir), "");
  }
}

// However a run ends, nothing it started is left running, and its browsers'
// profiles, the driver's artifacts and every other temporary file are gone.
struct WayOut {
  const char* name;
  bool hanging_page;  // the read never ends by itself
  const char* target;  // whom `sig` goes to once the page was asked for: "crawler", "driver", or none
  int sig;
};

class EveryWayOut : public testing::TestWithParam<WayOut> {};

TEST_P(EveryWayOut, LeavesNoProcessAndNoTemporaryFile) {
  const WayOut& w = GetParam();
  Crawl crawl;
  Tag tag;
  const std::string tmpdir = tag.dir();  // the crawler's TMPDIR
  if (w.hanging_page) {
    crawl.pages().Hang(kPagePath);
  } else {
    ServeMarking(crawl.pages(), SamplePage("apa"), crawl.dir().File("asked"));
  }
  auto child = StartCrawler(crawl, tag, "apa", {{"APA", crawl.url(kPagePath)}});
  if (w.target != nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (crawl.pages().hits(kPagePath) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(crawl.pages().hits(kPagePath), 1) << "the read never began";
    if (std::string(w.target) == "crawler") {
      child->Signal(w.sig);
    } else {
      for (pid_t p : tag.Processes("run-driver")) kill(p, w.sig);
    }
  }
  const ProcResult r = WaitCrawler(*child, tag);
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
  if (w.target != nullptr && std::string(w.target) == "crawler" && w.sig == SIGKILL) {
    // Killed outright, the crawler leaves its run directory (the kernel
    // ended every process in it), and nothing else; the next run removes
    // it (a quick one: its page is refused).
    for (const auto& e : std::filesystem::directory_iterator(tmpdir)) {
      EXPECT_TRUE(e.path().filename().string().starts_with("rate-crawler.")) << e.path();
    }
    WaitCrawler(*StartCrawler(crawl, tag, "apa", {{"APA", "http://127.0.0.1:1/"}}), tag);
  }
  EXPECT_EQ(Leftovers(tmpdir), "") << Describe(r);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EveryWayOut,
    testing::Values(WayOut{"EndsNormally", false, nullptr, 0},
                    WayOut{"SignalledMidRead", false, "crawler", SIGTERM},
                    WayOut{"CrawlerKilledMidRead", true, "crawler", SIGKILL},
                    WayOut{"DriverKilledMidRead", true, "driver", SIGKILL}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
