// The connection and its transport against a stand-in driver (a small node
// script speaking the same frames), where the tests choose the answers.
#include "browser/connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "browser/driver_process.h"
#include "browser/transport.h"
#include "testutil/browsers.h"
#include "testutil/testutil.h"

namespace browser {
namespace {

using Kind = base::Status::Kind;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DriverCommand appends /node_modules/playwright-core/cli.js to driver_root and fails if that
    // is not readable, so the script needs exactly this path and name.
    const std::string dir = tmp_.File("node_modules/playwright-core");
    std::filesystem::create_directories(dir);
    testutil::WriteFile(dir + "/cli.js", testutil::ReadFile(testutil::SourceDir() +
                                                            "/browser/testdata/fake_driver.js"));
    side_ = StandInSide(tmp_.path());
    base::Result<std::unique_ptr<DriverProcess>> t = DriverProcess::Start(*side_);
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use driver_ and
    // conn_ unchecked.
    ASSERT_TRUE(t.ok()) << t.status.message();
    driver_ = std::move(t.value);
    pid_ = driver_->pid();
    conn_ = std::make_unique<Connection>(driver_->transport());
    base::Result<json> pw = conn_->Initialize();
    ASSERT_TRUE(pw.ok()) << pw.status.message();
    EXPECT_EQ(pw.value["chromium"]["guid"], "bt-chromium");
  }

  // A browser side whose driver is the stand-in under `root`.
  static std::unique_ptr<BrowserSide> StandInSide(const std::string& root) {
    std::unique_ptr<BrowserSide> side = testutil::MakeBrowserSide();
    // A copy with only the root changed. A second side is made from it because
    // DriverProcess::Start takes its settings from the side it is given.
    Settings settings = side->settings();
    settings.driver_root = root;
    base::Result<std::unique_ptr<BrowserSide>> made = BrowserSide::Make(settings);
    if (!made.ok()) ADD_FAILURE() << made.status.message();
    return std::move(made.value);
  }

  testutil::TempDir tmp_;
  std::unique_ptr<BrowserSide> side_;
  std::unique_ptr<DriverProcess> driver_;
  pid_t pid_ = -1;
  std::unique_ptr<Connection> conn_;
};

TEST_F(ConnectionTest, CallCarriesItsTimeoutAndSurvivesBigFrames) {
  // Larger than one pipe read, with multi-byte characters across it.
  std::string big;
  while (big.size() < 300000) big += "tasa del dólar € ";
  // The phrase is 20 bytes in UTF-8, so the loop stops after 15000 rounds at 300000 bytes, well
  // over the 65536 a Linux pipe holds by default.
  base::Result<json> r = conn_->Call("Playwright", "echo", {{"text", big}}, 1234);
  ASSERT_TRUE(r.ok()) << r.status.message();
  const json& m = r.value["received"];
  EXPECT_EQ(m["guid"], "Playwright");
  EXPECT_EQ(m["method"], "echo");
  EXPECT_EQ(m["params"]["text"], big);
  // The timeout travels in the metadata, apart from the caller's params.
  EXPECT_EQ(m["metadata"]["timeout"], 1234);
  EXPECT_GT(m["id"].get<int>(), 0);
}

TEST_F(ConnectionTest, ErrorAnswers) {
  // The three cases share one message, so the kind must come from the error's name: a plain
  // "Error" stays kError although its text speaks of a timeout.
  struct Case {
    const char* name;
    Kind kind;
  } cases[] = {
      {"TimeoutError", Kind::kTimeout},
      {"TargetClosedError", Kind::kClosed},
      {"Error", Kind::kError},
  };
  for (const Case& c : cases) {
    base::Result<json> r = conn_->Call(
        "Playwright", "fail", {{"message", "Timeout 1000ms exceeded."}, {"name", c.name}}, 30000);
    EXPECT_EQ(r.status.kind(), c.kind) << c.name;
    EXPECT_EQ(r.status.message(), "Timeout 1000ms exceeded.") << c.name;
  }
}

TEST_F(ConnectionTest, AnswersOutOfOrderReachTheirCalls) {
  base::Result<int> slow = conn_->Send("Playwright", "later", {{"ms", 300}, {"value", "slow"}}, 30000);
  base::Result<int> fast = conn_->Send("Playwright", "later", {{"ms", 0}, {"value", "fast"}}, 30000);
  ASSERT_TRUE(slow.ok() && fast.ok());
  // The slow call is awaited first on purpose: the fast answer arrives during this wait and has to
  // be kept until its own Await asks for it.
  base::Result<json> a = conn_->Await(slow.value, 30000);
  base::Result<json> b = conn_->Await(fast.value, 30000);
  EXPECT_EQ(a.value["value"], "slow");
  EXPECT_EQ(b.value["value"], "fast");
}

TEST_F(ConnectionTest, ObjectRegistry) {
  // The outer guid names the parent the event is addressed to; the guid in params names the new
  // object.
  auto create = [](const std::string& parent, const std::string& guid) {
    return json{{"guid", parent},
                {"method", "__create__"},
                {"params", {{"type", "Thing"}, {"guid", guid}, {"initializer", {{"n", guid}}}}}};
  };
  std::string seen;
  // Builds Playwright with children a and b, and a with children a1 and a2; then b adopts a2. The
  // last ping reaches b before it has a handler.
  json events = json::array({create("Playwright", "a"), create("a", "a1"), create("a", "a2"),
                             create("Playwright", "b"),
                             {{"guid", "b"}, {"method", "__adopt__"}, {"params", {{"guid", "a2"}}}},
                             {{"guid", "b"}, {"method", "ping"}, {"params", {{"x", 1}}}}});
  // The events must be handled by the time this call returns, since the lookups below do not wait.
  ASSERT_TRUE(conn_->Call("Playwright", "events", {{"events", events}}, 30000).ok());
  ASSERT_NE(conn_->Find("a1"), nullptr);
  EXPECT_EQ(conn_->Find("a1")->initializer["n"], "a1");
  EXPECT_EQ(conn_->Find("a2")->parent, "b");

  // This reference keeps the object readable after the registry drops it, which the check of
  // `disposed` at the end needs.
  std::shared_ptr<RemoteObject> b = conn_->Find("b");
  b->on_event = [&seen](const std::string& method, const json& params) {
    seen += method + params.dump() + ";";
  };
  events = json::array({{{"guid", "b"}, {"method", "ping"}, {"params", {{"x", 2}}}},
                        {{"guid", "a"}, {"method", "__dispose__"}, {"params", json::object()}}});
  ASSERT_TRUE(conn_->Call("Playwright", "events", {{"events", events}}, 30000).ok());
  // The ping with x 1 came before the handler was set and is not replayed, and the disposal of a
  // is not reported to b.
  EXPECT_EQ(seen, "ping{\"x\":2};");
  // Disposal takes the children along, but not the adopted one.
  EXPECT_EQ(conn_->Find("a"), nullptr);
  EXPECT_EQ(conn_->Find("a1"), nullptr);
  EXPECT_NE(conn_->Find("a2"), nullptr);

  events = json::array({{{"guid", "b"}, {"method", "__dispose__"}, {"params", json::object()}}});
  ASSERT_TRUE(conn_->Call("Playwright", "events", {{"events", events}}, 30000).ok());
  EXPECT_TRUE(b->disposed);
  EXPECT_EQ(conn_->Find("a2"), nullptr);
  // An object's own disposal does reach its handler, with the empty params of the event.
  EXPECT_EQ(seen, "ping{\"x\":2};__dispose__{};");
}

TEST_F(ConnectionTest, DeadDriverFailsEveryCallAtOnce) {
  // Long timeouts: only the driver's death can end these waits early.
  base::Result<int> hang = conn_->Send("Playwright", "hang", json::object(), 600000);
  ASSERT_TRUE(hang.ok());
  ASSERT_TRUE(conn_->Send("Playwright", "die", {{"code", 3}}, 600000).ok());
  base::Result<json> r = conn_->Await(hang.value, 600000);
  EXPECT_TRUE(r.status.Is(Kind::kClosed)) << r.status.message();
  // The text after "playwright driver " is DescribeExit's. The callback set in
  // DriverProcess::Start first waits up to 500 ms for the process, as its output closes slightly
  // before the exit status is known.
  EXPECT_EQ(r.status.message(), "playwright driver exited with status 3");
  EXPECT_TRUE(conn_->Call("Playwright", "echo", json::object(), 600000).status.Is(Kind::kClosed));
  EXPECT_FALSE(conn_->closed().ok());
}

TEST_F(ConnectionTest, LoneSurrogatesReadAsReplacementCharacters) {
  base::Result<json> r = conn_->Call("Playwright", "surrogates", json::object(), 30000);
  ASSERT_TRUE(r.ok()) << r.status.message();
  // EF BF BD is U+FFFD, and the four bytes from F0 are a valid pair that must survive. The literal
  // is split before "Dos" because D is a hex digit and would be read as part of the \xBD escape.
  EXPECT_EQ(r.value["value"], "Banco \xEF\xBF\xBD" "Dos \xF0\x9F\x98\x80 \xEF\xBF\xBD");
  EXPECT_TRUE(conn_->closed().ok());
}

TEST_F(ConnectionTest, ConnectionLostInAReadFailsEveryLaterCall) {
  // Long timeouts: only the lost connection can end these waits early.
  base::Result<json> r = conn_->Call("Playwright", "garbage", json::object(), 600000);
  EXPECT_TRUE(r.status.Is(Kind::kClosed)) << r.status.message();
  EXPECT_EQ(r.status.message(), "playwright driver sent invalid JSON");
  // The methods differ so that the failure is seen to belong to the connection, not to one kind of
  // call.
  for (const char* method : {"echo", "surrogates", "later"}) {
    base::Result<json> later = conn_->Call("Playwright", method, {{"ms", 0}}, 600000);
    EXPECT_TRUE(later.status.Is(Kind::kClosed)) << method << ": " << later.status.message();
    EXPECT_TRUE(later.value.is_null()) << method;
  }
}

TEST(ReplaceLoneSurrogates, OnlyLoneOnesInStrings) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"s":"a\ud800b"})", R"({"s":"a\ufffdb"})"},
      {R"({"s":"\uDBFF"})", R"({"s":"\ufffd"})"},              // at the end of a string
      {R"({"s":"\udc00x"})", R"({"s":"\ufffdx"})"},            // a low one alone
      {R"({"s":"\ud83d\ude00"})", R"({"s":"\ud83d\ude00"})"},  // a pair stays
      {R"({"s":"\ud800\ud800\udc00"})", R"({"s":"\ufffd\ud800\udc00"})"},
      {R"({"s":"\\ud800"})", R"({"s":"\\ud800"})"},  // an escaped backslash, then text
      {R"({"s":"\"\ud800"})", R"({"s":"\"\ufffd"})"},  // after an escaped quote
      {R"({"s":"\u00e9\n"})", R"({"s":"\u00e9\n"})"},
      {R"({"k\ud800":1})", R"({"k\ufffd":1})"},  // in a key too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceLoneSurrogates(c.in), c.out) << c.in;
    // With exceptions off, parse reports bad input as a discarded value; the parser rejects a lone
    // surrogate escape, so this shows the repair is enough.
    EXPECT_FALSE(json::parse(ReplaceLoneSurrogates(c.in), nullptr, false).is_discarded()) << c.in;
  }
}

TEST_F(ConnectionTest, UnansweredCallEndsAtItsDeadline) {
  // Answered only after the 100 ms plus the margin the connection allows.
  const int late_ms = 100 + static_cast<int>(Connection::kAnswerMarginMs) + 400;
  base::Result<json> r =
      conn_->Call("Playwright", "later", {{"ms", late_ms}, {"value", "late"}}, 100);
  EXPECT_TRUE(r.status.Is(Kind::kTimeout)) << r.status.message();
  // A late answer to a call nobody awaits any more is dropped quietly.
  r = conn_->Call("Playwright", "echo", json::object(), 30000);
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.value["received"]["method"], "echo");
}

TEST_F(ConnectionTest, ShutdownEndsTheDriver) {
  // Closes the driver's input and waits for it to exit, with SIGTERM and then SIGKILL as later
  // resorts. The destructor calls Shutdown again, which then returns at once.
  driver_->Shutdown();
  EXPECT_TRUE(conn_->Call("Playwright", "echo", json::object(), 30000).status.Is(Kind::kClosed));
  EXPECT_EQ(testutil::CountProcesses(tmp_.path()), 0);
}

// Bits of a signal-set line ("SigBlk:\t0000...") of /proc/PID/status.
unsigned long long SignalMask(pid_t pid, const std::string& field) {
  const std::string status = testutil::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(field + ":");
  // A missing field reads as every bit set, so the checks for a clear bit fail instead of passing
  // by accident.
  if (at == std::string::npos) return ~0ULL;
  // Skips the name and the colon; stoull passes over the tab and stops at the line's end. Signal n
  // is bit n - 1, so a mask ending in 1 contains SIGHUP, which is 1.
  return std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
}

TEST_F(ConnectionTest, DriverGetsDefaultSignalsInAGroupOfItsOwn) {
  // Start another driver while this process ignores SIGHUP and blocks
  // SIGUSR2: neither may carry over.
  base::Result<std::unique_ptr<DriverProcess>> t;
  {
    testutil::OddSignalState odd;
    t = DriverProcess::Start(*side_);
  }
  ASSERT_TRUE(t.ok()) << t.status.message();

  const pid_t pid = t.value->pid();
  EXPECT_EQ(SignalMask(pid, "SigIgn") & (1ULL << (SIGHUP - 1)), 0u);
  // Node blocks every signal for a moment while it starts a thread of its
  // own: a mask that carried over stays, that one goes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((SignalMask(pid, "SigBlk") & (1ULL << (SIGUSR2 - 1))) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(SignalMask(pid, "SigBlk") & (1ULL << (SIGUSR2 - 1)), 0u);
  EXPECT_EQ(getpgid(pid), pid);
}

TEST(DriverCommand, MissingPieces) {
  testutil::TempDir tmp;
  Settings no_driver;
  // The directory is empty, and the driver is looked for before node, so node plays no part in
  // this error.
  no_driver.driver_root = tmp.path();
  base::Result<std::vector<std::string>> t = DriverCommand(no_driver);
  EXPECT_FALSE(t.ok());
  EXPECT_NE(t.status.message().find("playwright driver not found"), std::string::npos)
      << t.status.message();

  Settings no_node;
  // The root stays empty here, so DriverCommand falls back to lib/rate-crawler beside the
  // directory of the running program. The driver package must be there, or the first error would
  // hide this one.
  no_node.node = tmp.File("no-such-node");
  t = DriverCommand(no_node);
  EXPECT_FALSE(t.ok());
  EXPECT_NE(t.status.message().find("node not found"), std::string::npos) << t.status.message();
}

}  // namespace
}  // namespace browser
