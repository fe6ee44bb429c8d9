// The browser side as another local user meets it, through the real binary:
// its control ports cannot be reached, its children hold none of the
// crawler's settings, it runs for a user without a home (also in a sandbox
// like the service unit's), and a killed run leaves nothing on disk once
// the next run is over.
//
// Needs root (to run the crawler and the attacker as other users). As root
// the whole test runs in a network namespace of its own, so that the
// attacker's tries reach only what these tests start, never another
// program's ports on a shared machine.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc/child.h"
#include "proc/environment.h"
#include "proc/table.h"
#include "reliability/harness.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace reliability {
namespace {

using testutil::EnvChanges;
using testutil::ProcResult;
using namespace std::chrono_literals;

constexpr unsigned kNobody = 65534;

// The command that runs the rest as `uid` (group too, no supplementary
// groups).
std::vector<std::string> AsUser(unsigned uid) {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
          "--regid=" + std::to_string(uid), "--clear-groups", "--"};
}

// The build installed as `cmake --install` lays it out, in a directory
// every user can enter: a crawler run as another user must reach its
// driver and its Node wherever the build tree is (a home directory of mode
// 0700, say). Removed on destruction.
class OpenInstall {
 public:
  OpenInstall() {
    char templ[] = "/tmp/crawler-install.XXXXXX";
    if (!mkdtemp(templ)) {
      ADD_FAILURE() << "cannot make a directory for the install";
      return;
    }
    dir_ = templ;
    chmod(dir_.c_str(), 0755);
    const ProcResult r = testutil::Run({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", dir_},
                                       {}, std::chrono::minutes(2));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  ~OpenInstall() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  OpenInstall(const OpenInstall&) = delete;
  OpenInstall& operator=(const OpenInstall&) = delete;

  const std::string& dir() const { return dir_; }
  std::string crawler() const { return dir_ + "/bin/crawler"; }

 private:
  std::string dir_;
};

// What a crawler running as `uid` needs of a test's files: its store's
// directory.
void GiveTo(testutil::Crawl& crawl, unsigned uid) {
  ASSERT_EQ(chown(crawl.dir().path().c_str(), uid, uid), 0);
}

// The apa page from the crawl's page server.
EnvChanges ApaPage(testutil::Crawl& crawl) {
  return {{"APA", crawl.url("/apa/sample.html")}};
}

void ExpectSuccess(const ProcResult& r) {
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(LastLine(r).value("msg", ""), "SUCCESS - task executed") << Describe(r);
}

// ---- The attacker ----

// The racer (racer.cc) running as `uid` against the listening sockets of
// `target_uid`; its output is read as it comes.
class Racer {
 public:
  Racer(unsigned uid, unsigned target_uid) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> argv = AsUser(uid);
    argv.push_back(RACER_BINARY);
    argv.push_back(std::to_string(target_uid));
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ReadUntil("watching\n", 30s);
  }
  ~Racer() {
    Finish();
  }

  // Stops the racer; everything it printed.
  std::string Finish() {
    if (pid_ > 0) {
      close(in_);
      ReadUntil("", 60s);
      close(out_);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return text_;
  }

  // Lines of the output that start with `word`.
  std::vector<std::string> Lines(const std::string& word) const {
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(word + " ", 0) == 0) out.push_back(line);
    }
    return out;
  }

 private:
  // Reads until `text` has been seen (empty: until end of output).
  void ReadUntil(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.empty() || text_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p = {out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "racer: no " << (text.empty() ? "end" : text) << " in time";
        return;
      }
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return;
      text_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string text_;
};

// The ports WebKitWebDriver servers of `tag` listen on (their --port=).
std::set<std::string> WebDriverPorts(const Tag& tag) {
  std::set<std::string> out;
  for (pid_t pid : tag.Processes("WebKitWebDriver")) {
    std::string cmd = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    const size_t at = cmd.find("--port=");
    if (at != std::string::npos) out.insert(cmd.substr(at + 7, cmd.find('\0', at) - at - 7));
  }
  return out;
}

// A door left open: a listener that answers anything. The racer must get
// through it, or its silence in the tests below would prove nothing.
TEST(Racer, ReachesAnOpenPortOfTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Racer racer(kNobody, 0);
  int port = 0;
  const int fd = testutil::ListenOnLoopback(&port);
  ASSERT_GE(fd, 0);
  std::atomic<int> served{0};
  std::thread door([fd, &served] {
    for (int i = 0; i < 2; ++i) {
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
      close(c);
      ++served;
    }
  });
  // Both tries (session, upgrade) get through.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (served < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  shutdown(fd, SHUT_RDWR);
  door.join();
  close(fd);
  const std::string said = racer.Finish();
  EXPECT_EQ(racer.Lines("reached").size(), 2u) << said;
  EXPECT_NE(said.find("reached " + std::to_string(port) + " HTTP/1.1 200 OK"), std::string::npos)
      << said;
}

struct RaceCase {
  const char* name;
  unsigned crawler_uid;
  unsigned racer_uid;
};

class Race : public testing::TestWithParam<RaceCase> {};

// Every new listening socket of the crawler's user is tried at once, with a
// WebDriver session and a WebSocket upgrade, over several runs: none
// answers, although the racer does see the WebDriver servers' ports.
TEST_P(Race, GetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const RaceCase& c = GetParam();
  OpenInstall open;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    testutil::Crawl crawl;
    GiveTo(crawl, c.crawler_uid);
    Tag tag;
    Racer racer(c.racer_uid, c.crawler_uid);
    std::unique_ptr<testutil::Child> child =
        c.crawler_uid == 0
            ? StartCrawler(crawl, tag, "apa", ApaPage(crawl))
            : StartCrawler(crawl, tag, "apa", ApaPage(crawl), AsUser(c.crawler_uid), open.crawler());
    // The WebDriver servers live through the whole run.
    std::set<std::string> ports;
    while (ports.empty() && ReadProcFile("/proc/" + std::to_string(child->pid()) + "/stat")
                                    .find(") Z") == std::string::npos) {
      ports = WebDriverPorts(tag);
      std::this_thread::sleep_for(10ms);
    }
    const ProcResult r = WaitCrawler(*child, tag);
    ExpectSuccess(r);
    const std::string said = racer.Finish();
    std::cout << c.name << " run " << run << ": the racer tried " << racer.Lines("seen").size()
              << " new listening sockets of uid " << c.crawler_uid << ", reached "
              << racer.Lines("reached").size() << "\n";
    EXPECT_TRUE(racer.Lines("reached").empty()) << said;
    ASSERT_FALSE(ports.empty()) << "no WebDriver server seen";
    for (const std::string& port : ports) {
      EXPECT_NE(said.find("seen " + port + "\n"), std::string::npos)
          << "the racer did not see port " << port << ":\n" << said;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Users, Race,
    testing::Values(RaceCase{"root", 0, kNobody},
                    RaceCase{"unprivileged", kNobody, kNobody - 1}),
    [](const testing::TestParamInfo<RaceCase>& i) { return std::string(i.param.name); });

// ---- What the children see ----

// No process the crawler starts holds its settings: not the store's
// location, not the bus address with its password, not the task or the
// page addresses. Each kind of child is looked at while it runs.
TEST(Children, HoldNoSettings) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testutil::Crawl crawl;
  Tag tag;
  const std::string secret = "pw-" + std::to_string(getpid()) + "-sesame";
  const std::string natsuri =
      "nats://crawler:" + secret + "@127.0.0.1:" + std::to_string(crawl.nats().port());
  EnvChanges env = ApaPage(crawl);
  env["NATSURI"] = natsuri;
  std::unique_ptr<testutil::Child> child = StartCrawler(crawl, tag, "apa", env);
  std::map<std::string, std::string> seen;  // kind -> a command line of it
  std::vector<std::string> leaks;
  const std::vector<std::string> kinds = {"node",        "chromium", "firefox",
                                          "Xvfb",        "WebKitWebDriver",
                                          "MiniBrowser", "pasta",    "netns-keeper"};
  const std::string crawler_stat = "/proc/" + std::to_string(child->pid()) + "/stat";
  const std::string crawler_comm =
      std::filesystem::path(testutil::CrawlerBinary()).filename().string().substr(0, 15);
  while (ReadProcFile(crawler_stat).find(") Z") == std::string::npos) {
    // Tagged by their TMPDIR; the keeper has no environment left at all,
    // so it is found as the crawler's child.
    std::set<pid_t> pids;
    for (pid_t pid : tag.Processes()) pids.insert(pid);
    for (const proc::ProcessInfo& p : proc::ListProcesses()) {
      if (p.ppid == child->pid()) pids.insert(p.pid);
    }
    for (pid_t pid : pids) {
      if (pid == child->pid()) continue;
      const std::string dir = "/proc/" + std::to_string(pid);
      const std::string environ = ReadProcFile(dir + "/environ");
      std::string cmd = ReadProcFile(dir + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      std::string comm = ReadProcFile(dir + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      // Forked and not yet executed: it holds the crawler's environment
      // for a moment, and the program it becomes does not.
      if (comm == crawler_comm) continue;
      for (const std::string& k : kinds) {
        if (cmd.find(k) != std::string::npos || comm == k) seen.emplace(k, cmd);
      }
      std::istringstream entries(environ);
      for (std::string kv; std::getline(entries, kv, '\0');) {
        const std::string name = kv.substr(0, kv.find('='));
        if (kv.find(secret) != std::string::npos || name == "DBURI" || name == "NATSURI" ||
            name == "WHO" || name == "APA" || kv.find(crawl.db_path()) != std::string::npos) {
          leaks.push_back(cmd.substr(0, 80) + ": " + kv);
        }
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  const ProcResult r = WaitCrawler(*child, tag);
  ExpectSuccess(r);
  EXPECT_TRUE(leaks.empty()) << testing::PrintToString(leaks);
  for (const std::string& k : kinds) EXPECT_TRUE(seen.count(k)) << "no " << k << " seen";
}

// Another process of the crawler's own user (a browser gone bad, say) cannot
// read the crawler's settings out of /proc: the crawler is not dumpable.
// The same reader gets at a browser-side process of that user, which holds
// none of them.
TEST(Crawler, ClosedToOtherProcessesOfItsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testutil::Crawl crawl;
  GiveTo(crawl, kNobody);
  Tag tag;
  crawl.pages().Hang("/apa/slow.html");
  const std::string secret = "pw-" + std::to_string(getpid()) + "-sesame";
  EnvChanges env = {{"APA", crawl.url("/apa/slow.html")},
                    {"NATSURI", "nats://crawler:" + secret + "@127.0.0.1:" +
                                    std::to_string(crawl.nats().port())}};
  OpenInstall open;
  std::unique_ptr<testutil::Child> child =
      StartCrawler(crawl, tag, "apa", env, AsUser(kNobody), open.crawler());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (crawl.pages().hits("/apa/slow.html") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(crawl.pages().hits("/apa/slow.html"), 1) << "the read never began";
  const std::vector<pid_t> drivers = tag.Processes("run-driver");
  ASSERT_FALSE(drivers.empty());
  const auto read_as_nobody = [](pid_t pid, const std::string& what) {
    std::vector<std::string> argv = AsUser(kNobody);
    argv.insert(argv.end(), {"/bin/cat", "/proc/" + std::to_string(pid) + "/" + what});
    return testutil::Run(argv, {}, 10s);
  };
  for (const char* what : {"environ", "mem", "fd/0"}) {
    SCOPED_TRACE(what);
    const ProcResult r = read_as_nobody(child->pid(), what);
    EXPECT_NE(r.exit_code, 0) << r.out.substr(0, 200);
    EXPECT_EQ(r.out.find(secret), std::string::npos);
  }
  const ProcResult driver = read_as_nobody(drivers.front(), "environ");
  EXPECT_EQ(driver.exit_code, 0) << driver.err;
  EXPECT_NE(driver.out.find("TMPDIR="), std::string::npos);
  child->Signal(SIGUSR1);  // an ending signal: the run ends its children and dies of it
  WaitCrawler(*child, tag);
  EXPECT_EQ(tag.WaitGone(), 0u) << tag.List();
}

// Started from a working directory its user cannot read (as `sudo -u`
// from root's home leaves it), the run still works: nothing of the browser
// side looks there.
TEST(Crawler, RunsFromAWorkingDirectoryItsUserCannotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testutil::Crawl crawl;
  GiveTo(crawl, kNobody);
  Tag tag;
  OpenInstall open;
  testutil::TempDir closed;  // root's, mode 0700
  std::vector<std::string> prefix = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", closed.path()};
  for (const std::string& a : AsUser(kNobody)) prefix.push_back(a);
  const ProcResult r = WaitCrawler(
      *StartCrawler(crawl, tag, "apa", ApaPage(crawl), prefix, open.crawler()), tag);
  ExpectSuccess(r);
  EXPECT_EQ(tag.WaitGone(), 0u) << tag.List();
}

// ---- A user without a home ----

struct HomeCase {
  const char* name;
  std::optional<std::string> home;  // nullopt: unset; "" : a fresh empty directory
};

class NoHome : public testing::TestWithParam<HomeCase> {};

// As an unprivileged user, whatever HOME says, the run works, writes
// nothing to the home it was given, and leaves nothing in TMPDIR.
TEST_P(NoHome, RunWorks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testutil::Crawl crawl;
  GiveTo(crawl, kNobody);
  Tag tag;
  testutil::TempDir home_dir;
  EnvChanges env = ApaPage(crawl);
  env["HOME"] = GetParam().home;
  if (GetParam().home && GetParam().home->empty()) {
    ASSERT_EQ(chown(home_dir.path().c_str(), kNobody, kNobody), 0);
    env["HOME"] = home_dir.path();
  }
  OpenInstall open;
  const ProcResult r = WaitCrawler(
      *StartCrawler(crawl, tag, "apa", env, AsUser(kNobody), open.crawler()), tag);
  ExpectSuccess(r);
  EXPECT_TRUE(std::filesystem::is_empty(home_dir.path()));
  EXPECT_EQ(tag.WaitGone(), 0u) << tag.List();
  EXPECT_TRUE(tag.Leftovers().empty()) << testing::PrintToString(tag.Leftovers());
}

INSTANTIATE_TEST_SUITE_P(
    Homes, NoHome,
    testing::Values(HomeCase{"unset", std::nullopt}, HomeCase{"nonexistent", "/nonexistent"},
                    HomeCase{"root", "/"}, HomeCase{"writable", ""}),
    [](const testing::TestParamInfo<HomeCase>& i) { return std::string(i.param.name); });

// The service unit's sandbox as far as bubblewrap gives it: an unprivileged
// user, no HOME, everything read-only but the state directory, a private
// /tmp, no home directories. The program is installed, as for the service,
// in a directory of the private /tmp's that is bound in read-only.
TEST(Sandbox, RunWorksUnderBubblewrap) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testutil::Crawl crawl;
  GiveTo(crawl, kNobody);
  Tag tag;
  OpenInstall open;
  const std::string state = crawl.dir().path();
  std::vector<std::string> prefix = AsUser(kNobody);
  for (const std::string& a : std::vector<std::string>{
           "/usr/bin/bwrap", "--ro-bind", "/", "/", "--dev-bind", "/dev", "/dev", "--proc",
           "/proc", "--unshare-pid", "--tmpfs", "/tmp", "--ro-bind", open.dir(), open.dir(),
           "--bind", tag.dir(), tag.dir(), "--bind", state, state, "--tmpfs", "/root",
           "--remount-ro", "/root", "--tmpfs", "/home", "--remount-ro", "/home",
           "--die-with-parent", "--"}) {
    prefix.push_back(a);
  }
  EnvChanges env = ApaPage(crawl);
  env["HOME"] = std::nullopt;
  const ProcResult r =
      WaitCrawler(*StartCrawler(crawl, tag, "apa", env, prefix, open.crawler()), tag);
  ExpectSuccess(r);
  EXPECT_EQ(tag.WaitGone(), 0u) << tag.List();
  EXPECT_TRUE(tag.Leftovers().empty()) << testing::PrintToString(tag.Leftovers());
}

// ---- Debris after a kill ----

struct KillCase {
  const char* name;
  // A process of the run whose command line holds this is running; empty:
  // the page has been asked for (the read is under way).
  const char* running;
};

class Killed : public testing::TestWithParam<KillCase> {};

// A crawler killed outright leaves its run directory behind; the next run
// removes it, and leaves nothing of its own.
TEST_P(Killed, NextRunLeavesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testutil::Crawl crawl;
  Tag tag;
  // The page is held back on the first request, so the kill lands while
  // the reader waits for it.
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false;
  const std::string page = SamplePage("apa");
  crawl.pages().Handle("/apa/sample.html", [&](const testutil::HttpServer::Request&) {
    std::unique_lock<std::mutex> l(mu);
    asked = true;
    cv.notify_all();
    cv.wait_for(l, 30s, [&] { return released; });
    return testutil::HttpServer::Response{200, page};
  });
  std::unique_ptr<testutil::Child> child = StartCrawler(crawl, tag, "apa", ApaPage(crawl));
  const KillCase& c = GetParam();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never got to " << c.name;
    if (*c.running ? !tag.Processes(c.running).empty()
                   : [&] { std::lock_guard<std::mutex> l(mu); return asked; }()) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  child->Signal(SIGKILL);
  {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
  child->Wait();
  EXPECT_EQ(tag.WaitGone(30s), 0u) << tag.List();
  EXPECT_FALSE(tag.Leftovers().empty()) << "the killed run left nothing to clean";

  const ProcResult r = WaitCrawler(*StartCrawler(crawl, tag, "apa", ApaPage(crawl)), tag);
  ExpectSuccess(r);
  EXPECT_EQ(tag.WaitGone(), 0u) << tag.List();
  EXPECT_TRUE(tag.Leftovers().empty()) << testing::PrintToString(tag.Leftovers());
}

INSTANTIATE_TEST_SUITE_P(
    Moments, Killed,
    testing::Values(KillCase{"driver_started", "run-driver"},
                    KillCase{"firefox_started", "firefox"},
                    KillCase{"webkit_started", "MiniBrowser"}, KillCase{"reading", ""}),
    [](const testing::TestParamInfo<KillCase>& i) { return std::string(i.param.name); });

// ---- A network of the tests' own ----

// A fresh network namespace with loopback and one interface carrying a
// default route (user-mode networking copies its addresses from the
// interface with the default route). Runs before any thread exists.
void IsolateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    std::exit(1);
  }
  const int rc = std::system(
      "ip link set lo up && ip link add t0 type veth peer name t1 &&"
      " ip addr add 198.51.100.2/24 dev t0 && ip link set t0 up && ip link set t1 up &&"
      " ip route add default via 198.51.100.1");
  if (rc != 0) {
    std::fprintf(stderr, "setting up the test network failed\n");
    std::exit(1);
  }
}

}  // namespace
}  // namespace reliability

int main(int argc, char** argv) {
  if (geteuid() == 0) reliability::IsolateNetwork();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
