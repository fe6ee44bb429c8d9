// The WebKit engine on a real WebKitGTK, pages served on loopback.
//
// This binary is also its own test subject for the exit paths: run with
// WEBKIT_TEST_CHILD=<mode> <dir> it launches WebKitGTK, opens a page, writes
// <dir>/ready, waits for <dir>/go and then ends as <mode> says.
#include "browser/webkit.h"

#include <sched.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/x_display.h"
#include "proc/child.h"
#include "proc/environment.h"
#include "proc/table.h"
#include "testutil/browsers.h"
#include "testutil/testutil.h"

namespace browser {
namespace {

using namespace std::chrono_literals;

// A page whose parts tell the reading operations apart: display:none text counts for textContent
// only, text-transform changes innerText only, and lists, nested boxes and form fields give known
// matches. The script counts clicks, so a repeated click would show, and adds #late 300 ms after
// it runs.
constexpr char kPage[] = R"HTML(<!doctype html>
<html><head><title>t</title></head><body>
<div id="t">Hello <span style="display:none">secret</span><span style="text-transform:uppercase">world</span></div>
<ul><li class="i">one</li><li class="i" style="text-transform:uppercase">two</li><li class="i">three</li></ul>
<div class="box"><p>a1</p><p>a2</p></div><div class="box"><p>b1</p></div>
<div class="outer"><div class="inner"><p class="q">q1</p></div></div>
<input id="in" value="typed"><textarea id="ta">area</textarea>
<select id="sel"><option value="x">X</option><option value="y" selected>Y</option></select>
<button id="b" onclick="document.getElementById('out').textContent = 'clicked ' + (++window.clicks)">Go</button>
<div id="out"></div>
<div id="hid" style="display:none">h</div>
<script>
window.clicks = 0;
setTimeout(() => {
  const d = document.createElement('div');
  d.id = 'late';
  d.textContent = 'late';
  document.body.appendChild(d);
}, 300);
</script>
</body></html>)HTML";

// Copies what the page's own script sees into elements, so a test can read it with TextContent.
constexpr char kOptionsPage[] = R"HTML(<!doctype html>
<html><body><div id="ua"></div><div id="iw"></div><div id="sw"></div><div id="sh"></div>
<script>
document.getElementById('ua').textContent = navigator.userAgent;
document.getElementById('iw').textContent = String(innerWidth);
document.getElementById('sw').textContent = String(screen.width);
document.getElementById('sh').textContent = String(screen.height);
</script></body></html>)HTML";

testutil::HttpServer::Response Html(const char* body) {
  return {200, body, "text/html; charset=utf-8"};
}

// One server, browser side and browser serve the whole suite, since a launch is slow; each test
// opens its own page, which runs in a WebDriver session of its own.
class WebKitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Serving before the browsers start, whose private network reaches the
    // server as the run's page.
    server_ = new testutil::HttpServer();
    server_->Handle("/page", [](const auto&) { return Html(kPage); });
    // Keeps the User-Agent header of the latest request, so that PageOptionsSeenInside can compare
    // it with the page's navigator.userAgent. The lock pairs with the one in that test.
    server_->Handle("/options", [](const auto& req) {
      auto it = req.headers.find("User-Agent");
      std::lock_guard<std::mutex> l(ua_mu_);
      header_ua_ = it == req.headers.end() ? "(none)" : it->second;
      return Html(kOptionsPage);
    });
    server_->Hang("/hang");
    // Launched on a thread that ends at once: the browser's processes must
    // not go with that thread.
    side_ = testutil::MakeBrowserSide({server_->url("/")}).release();
    std::thread([] {
      Result<std::unique_ptr<Browser>> b = LaunchWebKitGTK(*side_);
      if (b.ok()) {
        browser_ = b.value.release();
      } else {
        launch_error_ = new std::string(b.status.message());
      }
    }).join();
  }
  // The reverse of the set-up order: the browser holds a reference to the side, so it must go
  // first. Deleting a null browser after a failed launch does nothing.
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
    delete side_;
    side_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // launch_error_ is set only when the launch failed. Dereferencing it here is fine after a good
    // launch too, because gtest evaluates the streamed message only when the assertion fails.
    ASSERT_NE(browser_, nullptr) << *launch_error_;
  }

  // EXPECT, not ASSERT, because a fatal gtest assertion needs a function that returns void. After
  // a failure the caller stops at its own ASSERT_TRUE on the page.
  std::unique_ptr<Page> NewPage(const PageOptions& options = {}) {
    Result<std::unique_ptr<Page>> p = browser_->NewPage(options);
    EXPECT_TRUE(p.ok()) << p.status.message();
    return std::move(p.value);
  }

  // A page showing kPage.
  std::unique_ptr<Page> Loaded() {
    std::unique_ptr<Page> p = NewPage();
    if (p) {
      // A failed load is recorded but the page is still returned, so a caller's ASSERT_TRUE tells
      // only that there is a page, not that kPage is in it.
      Status s = p->Goto(server_->url("/page"), 10000);
      EXPECT_TRUE(s.ok()) << s.message();
    }
    return p;
  }

  template <typename T>
  using Result = base::Result<T>;
  using Status = base::Status;

  // Static because gtest makes a new fixture object for each test, while these must last from
  // SetUpTestSuite to TearDownTestSuite.
  static inline BrowserSide* side_ = nullptr;
  static inline Browser* browser_ = nullptr;
  static inline std::string* launch_error_ = nullptr;
  static inline testutil::HttpServer* server_ = nullptr;
  static inline std::mutex ua_mu_;
  static inline std::string header_ua_;
};

TEST_F(WebKitTest, IsWebKit) { EXPECT_EQ(browser_->engine(), Engine::kWebKit); }

TEST_F(WebKitTest, Navigate) {
  std::unique_ptr<Page> p = NewPage();
  ASSERT_TRUE(p);
  base::Status s = p->Goto(server_->url("/page"), 10000);
  ASSERT_TRUE(s.ok()) << s.message();
  // The server's count is shared by the suite, so this relies on no earlier test having asked for
  // /page. A new test that loads it belongs further down.
  EXPECT_EQ(server_->hits("/page"), 1);
  s = p->WaitForLoadState();
  EXPECT_TRUE(s.ok()) << s.message();

  // Nothing listens there: the browser stays where it was, which is an error.
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/";
  // The driver may answer a refused connection as a success; WebDriverPage::Goto then finds the
  // old mark or about:blank and makes the error itself, with the URL in its text.
  s = p->Goto(refused, 10000);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find(refused), std::string::npos) << s.message();
  s = p->Goto("", 10000);
  EXPECT_FALSE(s.ok());

  // The failed navigations must leave the page usable: the same session loads and reads a document
  // again.
  s = p->Goto(server_->url("/page"), 10000);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(p->Locate("#b").TextContent().value, "Go");
}

TEST_F(WebKitTest, NavigationTimesOut) {
  std::unique_ptr<Page> p = NewPage();
  ASSERT_TRUE(p);
  // Goto hands the 1000 ms to the driver as its pageLoad limit. The driver's timeout comes back as
  // kTimeout, which Goto rewords with the caller's own figure.
  base::Status s = p->Goto(server_->url("/hang"), 1000);
  EXPECT_TRUE(s.Is(base::Status::Kind::kTimeout)) << s.message();
  EXPECT_EQ(s.message(), "Timeout 1000ms exceeded.");
  // The load is still pending here, and closing must work all the same.
  EXPECT_TRUE(p->Close().ok());
}

TEST_F(WebKitTest, ReadsTexts) {
  std::unique_ptr<Page> p = Loaded();
  ASSERT_TRUE(p);
  const Locator t = p->Locate("#t");
  // textContent joins "Hello ", the hidden "secret" and the untransformed "world". innerText, on
  // the next line, leaves out the hidden span and applies the uppercase style.
  EXPECT_EQ(t.TextContent().value, "Hello secretworld");
  EXPECT_EQ(t.InnerText().value, "Hello WORLD");

  // A select answers with the value of its chosen option, "y", not its label "Y". A div has no
  // input value, which must be an error rather than an empty string.
  struct Case {
    const char* selector;
    const char* value;  // nullptr: an error
  } cases[] = {
      {"#in", "typed"}, {"#ta", "area"}, {"#sel", "y"}, {"#t", nullptr}};
  for (const Case& c : cases) {
    base::Result<std::string> v = p->Locate(c.selector).InputValue();
    if (c.value) {
      EXPECT_TRUE(v.ok()) << c.selector << ": " << v.status.message();
      EXPECT_EQ(v.value, c.value) << c.selector;
    } else {
      EXPECT_FALSE(v.ok()) << c.selector;
      EXPECT_EQ(v.value, "");
    }
  }

  // Several matches: actions are strict, the list operations are not.
  const Locator items = p->Locate("li.i");
  // TextContent runs through Poll, which sees n = 3 without the lenient flag and fails at once
  // instead of waiting for the timeout.
  base::Result<std::string> one = items.TextContent();
  EXPECT_FALSE(one.ok());
  EXPECT_NE(one.status.message().find("strict mode violation"), std::string::npos)
      << one.status.message();
  EXPECT_NE(one.status.message().find("3 elements"), std::string::npos);
  EXPECT_EQ(one.value, "");
  // Count and the two list reads run the script once through Step, which does not look at the
  // number of matches. For the same reason no match gives 0 or an empty list without waiting.
  EXPECT_EQ(items.Count().value, 3);
  EXPECT_EQ(items.AllTextContents().value,
            (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(items.AllInnerTexts().value,
            (std::vector<std::string>{"one", "TWO", "three"}));
  EXPECT_EQ(p->Locate("#nothing").Count().value, 0);
  EXPECT_TRUE(p->Locate("#nothing").AllTextContents().value.empty());

  // A selector that does not parse must be an error, so that it cannot be mistaken for one that
  // matches nothing; the value beside the error stays 0.
  base::Result<int> bad = p->Locate("div[").Count();
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.value, 0);
}

TEST_F(WebKitTest, NestedLocatorsAndAll) {
  std::unique_ptr<Page> p = Loaded();
  ASSERT_TRUE(p);
  // The second Locate searches under every .box, and All gives one locator per match. Each of
  // those must name a single element, or the strict TextContent below would fail.
  base::Result<std::vector<Locator>> all = p->Locate(".box").Locate("p").All();
  ASSERT_TRUE(all.ok()) << all.status.message();
  std::vector<std::string> texts;
  for (const Locator& l : all.value) texts.push_back(l.TextContent().value);
  EXPECT_EQ(texts, (std::vector<std::string>{"a1", "a2", "b1"}));
  // Each part narrows the list before it, and nth counts from 0: the boxes hold a1, a2 and b1, so
  // nth=1 is a2. On the next line nth=-1 picks the last box first, which leaves only b1.
  EXPECT_EQ(p->Locate(".box >> p >> nth=1").TextContent().value, "a2");
  EXPECT_EQ(p->Locate(".box >> nth=-1 >> p").TextContent().value, "b1");
  // An index past the end matches nothing; it is not an error.
  EXPECT_EQ(p->Locate(".box >> nth=5").Count().value, 0);
  // Found from two nested roots, listed once.
  EXPECT_EQ(p->Locate(".outer, .inner").Locate("p.q").Count().value, 1);
  // Document order across the roots, not the order of the roots.
  EXPECT_EQ(p->Locate("#b, #t").Count().value, 2);
  // #b stands first in the selector, but #t comes first in the document.
  EXPECT_EQ(p->Locate("body").Locate("#b, #t").AllTextContents().value,
            (std::vector<std::string>{"Hello secretworld", "Go"}));
}

TEST_F(WebKitTest, WaitsFor) {
  std::unique_ptr<Page> p = Loaded();
  ASSERT_TRUE(p);
  // Appears 300 ms after load.
  base::Status s = p->Locate("#late").WaitFor();
  EXPECT_TRUE(s.ok()) << s.message();

  // "hidden" holds for an element that is missing as well as for one not displayed, while
  // "attached" and "detached" ask only whether it is in the document. Each row expected to fail
  // waits out its full 300 ms.
  struct Case {
    const char* selector;
    const char* state;
    bool ok;
  } cases[] = {
      {"#hid", "hidden", true},     {"#nothing", "hidden", true},
      {"#hid", "attached", true},   {"#nothing", "detached", true},
      {"#b", "visible", true},      {"#b", "hidden", false},
      {"#hid", "visible", false},   {"#nothing", "attached", false},
      {"#b", "detached", false},
  };
  for (const Case& c : cases) {
    s = p->Locate(c.selector).WaitFor({300.0, c.state});
    EXPECT_EQ(s.ok(), c.ok) << c.selector << " " << c.state << ": "
                            << s.message();
    if (!c.ok) {
      EXPECT_TRUE(s.Is(base::Status::Kind::kTimeout));
      EXPECT_EQ(s.message(), "Timeout 300ms exceeded.");
    }
  }
  s = p->Locate("li").WaitFor({300.0, "visible"});  // not strict
  EXPECT_TRUE(s.ok()) << s.message();
  // "shown" is none of the four states WebDriverPage::WaitFor accepts, so it is refused without
  // polling.
  EXPECT_FALSE(p->Locate("#b").WaitFor({300.0, "shown"}).ok());
}

TEST_F(WebKitTest, Clicks) {
  std::unique_ptr<Page> p = Loaded();
  ASSERT_TRUE(p);
  base::Status s = p->Locate("#b").Click();
  ASSERT_TRUE(s.ok()) << s.message();
  // The page counts its clicks, so "clicked 1" also shows that Click, which may retry, delivered
  // just one.
  EXPECT_EQ(p->Locate("#out").TextContent().value, "clicked 1");
  EXPECT_FALSE(p->Locate("li").Click().ok());  // strict
}

TEST_F(WebKitTest, PageOptionsSeenInside) {
  const std::string ua =
      "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, "
      "like Gecko) Mobile Safari/537.36 wk-test";
  PageOptions o;
  o.user_agent = ua;
  // Makes NewPage start this MiniBrowser with the touch module, so the test also shows that the
  // browser runs with it loaded.
  o.has_touch = true;
  o.viewport_width = o.screen_width = 412;
  o.viewport_height = o.screen_height = 915;
  std::unique_ptr<Page> p = NewPage(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Goto(server_->url("/options"), 10000).ok());
  EXPECT_EQ(p->Locate("#ua").TextContent().value, ua);
  {
    std::lock_guard<std::mutex> l(ua_mu_);
    // The user agent must be the same on the wire as in the page's script.
    EXPECT_EQ(header_ua_, ua);
  }
  // These are the size of the X display, not of the page options; the options above merely ask for
  // the same 412 by 915.
  EXPECT_EQ(p->Locate("#sw").TextContent().value, "412");
  EXPECT_EQ(p->Locate("#sh").TextContent().value, "915");
  // GTK keeps the window at least 447 px wide.
  const int inner = std::atoi(p->Locate("#iw").TextContent().value.c_str());
  EXPECT_GE(inner, 412);
  EXPECT_LE(inner, 447);
}

TEST_F(WebKitTest, Close) {
  std::unique_ptr<Page> p = Loaded();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Close().ok());
  // A closed session answers kClosed. Poll retries only kTimeout, so the read ends at once instead
  // of running to its time limit.
  base::Result<std::string> t = p->Locate("#b").TextContent();
  EXPECT_TRUE(t.status.Is(base::Status::Kind::kClosed)) << t.status.message();
  EXPECT_EQ(t.value, "");
  EXPECT_FALSE(p->Goto(server_->url("/page"), 1000).ok());
  EXPECT_FALSE(p->Locate("li").Count().ok());
  EXPECT_TRUE(p->Close().ok());  // again: nothing to do
}

// ---- Exit paths ----

using Proc = proc::ProcessInfo;
using proc::Descendants;
using proc::StillRunning;

// True once each name occurs in some command line. One process per name is enough, though the
// browser and the page each run their own driver and MiniBrowser.
bool HasAll(const std::vector<Proc>& procs) {
  for (const char* name :
       {"Xvfb", "WebKitWebDriver", "MiniBrowser", "WebKitWebProcess"}) {
    bool found = false;
    for (const Proc& p : procs) found |= p.cmdline.find(name) != std::string::npos;
    if (!found) return false;
  }
  return true;
}

// The socket file an X server started with `procs`' command lines would
// have made, if any: "/tmp/.X11-unix/X" and its display number.
std::string XSocketFile(const std::vector<Proc>& procs) {
  for (const Proc& p : procs) {
    if (p.cmdline.find("Xvfb") == std::string::npos) continue;
    const size_t colon = p.cmdline.find(" :");
    if (colon == std::string::npos) continue;
    return "/tmp/.X11-unix/X" + p.cmdline.substr(colon + 2, p.cmdline.find(' ', colon + 1) - colon - 2);
  }
  return "";
}

// However the process ends, nothing of its browsers is left: no process,
// and no X socket in /tmp, where a killed server's file would stay for good.
TEST(WebKitExit, LeavesNoProcesses) {
  struct Case {
    const char* mode;
    int exit_code;  // -1: killed
    int signal;
  } cases[] = {{"exit0", 0, 0}, {"exit2", 2, 0}, {"abort", -1, SIGABRT},
               {"kill", -1, SIGKILL}};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testutil::TempDir dir;
    const auto case_start = std::filesystem::file_time_type::clock::now();
    testutil::Child child({self, dir.path()}, {{"WEBKIT_TEST_CHILD", c.mode}});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(dir.File("ready")) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(std::filesystem::exists(dir.File("ready")))
        << testutil::ReadFile(dir.File("stderr"));
    std::vector<Proc> procs = Descendants(child.pid());
    while (!HasAll(procs) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      procs = Descendants(child.pid());
    }
    std::string seen;
    for (const Proc& p : procs) seen += " " + p.cmdline;
    ASSERT_TRUE(HasAll(procs)) << seen;
    const std::string socket_file = XSocketFile(procs);
    ASSERT_NE(socket_file, "") << seen;

    if (c.signal == SIGKILL) {
      child.Signal(SIGKILL);
    } else {
      testutil::WriteFile(dir.File("go"), "");
    }
    testutil::ProcResult r = child.Wait(60s);
    EXPECT_EQ(r.exit_code, c.exit_code) << testutil::ReadFile(dir.File("stderr"));
    EXPECT_EQ(r.signal, c.signal);

    std::vector<Proc> left = procs;
    const auto gone_by = std::chrono::steady_clock::now() + 15s;
    while (!left.empty() && std::chrono::steady_clock::now() < gone_by) {
      std::erase_if(left, [](const Proc& p) { return !StillRunning(p); });
      if (!left.empty()) std::this_thread::sleep_for(100ms);
    }
    std::ostringstream names;
    for (const Proc& p : left) names << " " << p.pid << ":" << p.cmdline;
    EXPECT_TRUE(left.empty()) << "left running:" << names.str();
    // A file of that name from before (a server of an older build killed
    // on the same number) is not this server's.
    std::error_code missing;
    const auto made = std::filesystem::last_write_time(socket_file, missing);
    EXPECT_TRUE(missing || made < case_start - std::chrono::seconds(1))
        << socket_file << " made by this run's X server";
  }
}

TEST(WebKitExit, MissingBrowserFailsLaunch) {
  testutil::TempDir dir;
  testutil::ProcResult r = testutil::Run(
      {std::filesystem::read_symlink("/proc/self/exe"), dir.path()},
      {{"WEBKIT_TEST_CHILD", "launch"},
       {"WEBKIT_MINIBROWSER", dir.File("no-such-browser")}},
      60s);
  // ChildMain returns 1 for a failed launch and prints the status, which must name the path that
  // was tried.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no-such-browser"), std::string::npos) << r.err;
}

// An X server that exits at start, as one that lost the race for a display
// number does, is started again (up to three starts), even when it is slow
// to be seen gone after closing its pipe; one that never starts gives its
// last words in the launch's error.
TEST(WebKitExit, XServerThatExitsAtStart) {
  struct Case {
    const char* name;
    int failures;
    const char* before_exit;  // shell run by a failing start before it exits
    int exit_code;
    const char* starts;
  } cases[] = {{"once", 1, "", 0, "2\n"},
               {"once, slow to go", 1, "exec 3>&-; sleep 1; ", 0, "2\n"},
               {"always", 99, "", 1, "3\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::WriteExecutable(dir.File("Xvfb"),
                        "#!/bin/sh\n"
                        "n=$(cat \"$(dirname \"$0\")/starts\" 2>/dev/null || echo 0)\n"
                        "echo $((n + 1)) > \"$(dirname \"$0\")/starts\"\n"
                        "if [ \"$n\" -lt " + std::to_string(c.failures) + " ]; then\n"
                        "  echo 'chatter' >&2; echo '(EE) Fatal server error: no display' >&2\n"
                        "  " + c.before_exit + "exit 1\n"
                        "fi\n"
                        "exec /usr/bin/Xvfb \"$@\"\n");
    testutil::ProcResult r = testutil::Run(
        {std::filesystem::read_symlink("/proc/self/exe"), dir.path()},
        {{"WEBKIT_TEST_CHILD", "launch"}, {"PATH", testutil::PathWith(dir.path())}}, 60s);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(testutil::ReadFile(dir.File("starts")), c.starts);
    if (c.exit_code != 0) {
      EXPECT_NE(r.err.find("Xvfb exited before its display was ready (exit status 1): "
                           "(EE) Fatal server error: no display"),
                std::string::npos)
          << r.err;
    }
  }
}

// Nine X displays started at once, each on a private network of its own,
// with all their processes on one busy CPU: every one comes up, each on a
// number of its own. On a private network every X server finds the same
// display numbers free, and two on one number compile their keymaps into
// one file, where now and then one fails with "Failed to activate virtual
// core keyboard"; starvation widens that window.
TEST(XDisplayStart, NineAtOnceOnOneCpu) {
  cpu_set_t was;
  ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &was)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  constexpr int kDisplays = 9;
  std::vector<std::unique_ptr<BrowserSide>> sides;
  for (int i = 0; i < kDisplays; ++i) sides.push_back(testutil::MakeBrowserSide());
  // Threads that want the CPU all the time, as the browsers of other runs
  // do: the X servers and their keymap compilers are cut off often.
  std::atomic<bool> done = false;
  std::vector<std::thread> spinners;
  for (int i = 0; i < 4; ++i) {
    spinners.emplace_back([&] {
      sched_setaffinity(0, sizeof one, &one);
      while (!done.load(std::memory_order_relaxed)) {
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<base::Result<std::shared_ptr<XDisplay>>> started(kDisplays);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDisplays; ++i) {
      threads.emplace_back([&, i] {
        // The thread's CPUs are those of the processes it starts.
        sched_setaffinity(0, sizeof one, &one);
        started[i] = XDisplay::Start(*sides[i]);
      });
    }
    for (std::thread& t : threads) t.join();
    std::set<std::string> numbers;
    for (int i = 0; i < kDisplays; ++i) {
      EXPECT_TRUE(started[i].ok()) << "display " << i << ": " << started[i].status.message();
      if (!started[i].ok()) continue;
      for (const std::string& kv : started[i].value->client_env()) {
        if (kv.starts_with("DISPLAY=")) numbers.insert(kv);
      }
    }
    EXPECT_EQ(numbers.size(), size_t{kDisplays}) << "displays shared a number";
  }
  done = true;
  for (std::thread& t : spinners) t.join();
}

// The subject of the exit tests.
int ChildMain(const std::string& mode, const std::string& dir) {
  // Launch mode keeps the inherited standard error, because its tests look for the message in
  // r.err. The other modes log to a file that LeavesNoProcesses prints when it fails.
  if (mode != "launch") {
    // Our standard error is the test's pipe; a child that outlived us would
    // hold it open and keep the test waiting instead of failing it.
    const int log = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT, 0600);
    dup2(log, STDERR_FILENO);
    close(log);
  }
  std::unique_ptr<BrowserSide> side;
  try {
    side = testutil::MakeBrowserSide();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  base::Result<std::unique_ptr<Browser>> b;
  // On a thread that ends at once, as in SetUpTestSuite. The join also makes b ready to read here.
  std::thread([&b, &side] { b = LaunchWebKitGTK(*side); }).join();
  if (!b.ok()) {
    std::cerr << b.status.message() << "\n";
    return 1;
  }
  // Locals are destroyed in reverse order, so the browser goes before the side it refers to. Keep
  // side declared above b.
  if (mode == "launch") return 0;
  base::Result<std::unique_ptr<Page>> p =
      b.value->NewPage({"wk-test", true, 412, 915, 412, 915});
  if (!p.ok()) {
    std::cerr << p.status.message() << "\n";
    return 1;
  }
  // Written only now, so the parent finds the page's processes as well as the browser's.
  testutil::WriteFile(dir + "/ready", "");
  // No time limit: in kill mode "go" never comes and the parent's SIGKILL ends this loop.
  while (!std::filesystem::exists(dir + "/go")) {
    std::this_thread::sleep_for(20ms);
  }
  // Ends with no destructor run and without End(), so the browser processes have to go without
  // help from this code.
  if (mode == "abort") std::abort();
  // Browser and page left open, as the crawler leaves them; the side ended
  // as its one way out does.
  static Browser* kept_browser = b.value.release();
  static Page* kept_page = p.value.release();
  (void)kept_browser;
  (void)kept_page;
  side.release()->End();
  // std::exit does not destroy this function's locals. The code must match exit_code in the table
  // of LeavesNoProcesses.
  std::exit(mode == "exit2" ? 2 : 0);
}

}  // namespace
}  // namespace browser

int main(int argc, char** argv) {
  // Checked before gtest starts, since the child's argument is a directory and it must not run the
  // tests again.
  if (const char* mode = std::getenv("WEBKIT_TEST_CHILD"); mode && argc > 1) {
    return browser::ChildMain(mode, argv[1]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
