#include "testutil/reader_harness.h"

#include <stdlib.h>

#include <chrono>
#include <exception>
#include <regex>
#include <utility>

#include "base/context.h"
#include "browser/browser.h"
#include "pub/pub.h"
#include "testutil/browsers.h"
#include "testutil/readers.h"

namespace testutil {
namespace {

// Where the reader finds its page, on the binary's page server.
constexpr char kPagePath[] = "/reader/page.html";

// How long the reader's waits last here, as a share of its own: the pages
// are on loopback and answer at once, so a case that waits out a timeout
// (a missing element, a figure that stays hidden) takes a fifth of it,
// while a page's own delays (figures shown 1.5 s after load) still fit.
constexpr double kWaitScale = 0.2;

// The shared browser as the reader gets it: its pages wait kWaitScale of
// each timeout.
class ShortWaits : public browser::Browser {
 public:
  explicit ShortWaits(browser::Browser& b) : b_(b) {}
  browser::Engine engine() const override { return b_.engine(); }
  base::Result<std::unique_ptr<browser::Page>> NewPage(
      const browser::PageOptions& options) override {
    base::Result<std::unique_ptr<browser::Page>> p = b_.NewPage(options);
    if (p.ok()) p.value->ScaleWaits(kWaitScale);
    return p;
  }
  void ReadFailed(browser::Page& page, const base::Status& error) override {
    b_.ReadFailed(page, error);
  }
  void ReadSucceeded(browser::Page& page) override { b_.ReadSucceeded(page); }
  bool WatchesPages() const override { return b_.WatchesPages(); }

 private:
  browser::Browser& b_;
};

// What the tests of one binary share, made by ReaderTestMain.
struct Shared {
  HttpServer pages;
  helpers::ParserEntry exec;
  std::unique_ptr<NatsServer> nats;
  std::unique_ptr<Browsers> browsers;
  std::unique_ptr<ShortWaits> browser;  // the Chromium of `browsers`
};

// Set while ReaderTestMain runs the tests: gtest makes the fixtures, so
// they cannot be handed what they use.
Shared* shared = nullptr;

HttpServer::Response NotFound(const HttpServer::Request&) {
  return HttpServer::Response{404, "", "text/plain"};
}

// Starts the bus and the browser before the first test and ends them after
// the last, before anything static goes.
class SharedParts : public testing::Environment {
 public:
  explicit SharedParts(Shared& s) : s_(s) {}

  void SetUp() override {
    try {
      s_.nats = std::make_unique<NatsServer>();
      ASSERT_EQ(setenv("NATSURI", s_.nats->url().c_str(), 1), 0);
      s_.browsers = std::make_unique<Browsers>(std::vector<browser::Engine>{browser::Engine::kChromium},
                                               std::vector<std::string>{s_.pages.url("/")});
      s_.browser = std::make_unique<ShortWaits>(s_.browsers->Get(browser::Engine::kChromium));
    } catch (const std::exception& e) {
      FAIL() << e.what();  // no test runs then
    }
  }
  void TearDown() override {
    s_.browser.reset();
    s_.browsers.reset();
    s_.nats.reset();
  }

 private:
  Shared& s_;
};

// One case of a reader's table as a test.
class ReadCaseTest : public ReaderTest {
 public:
  explicit ReadCaseTest(const ReadCase& c) : c_(c) {}
  void TestBody() override;

 private:
  // Refers into the `cases` vector of ReaderTestMain, which stays alive and unchanged until
  // RUN_ALL_TESTS returns.
  const ReadCase& c_;
};

}  // namespace

int ReaderTestMain(int argc, char** argv, const char* page_var, helpers::ParserEntry exec,
                   const char* suite, std::vector<ReadCase> cases) {
  testing::InitGoogleTest(&argc, argv);
  for (const ReadCase& c : cases) {
    testing::RegisterTest(suite, c.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [&c]() -> ReaderTest* { return new ReadCaseTest(c); });
  }
  Shared s{HttpServer(), std::move(exec), nullptr, nullptr, nullptr};
  s.pages.Handle(kPagePath, NotFound);
  if (setenv(page_var, s.pages.url(kPagePath).c_str(), 1) != 0) return 1;
  shared = &s;
  testing::AddGlobalTestEnvironment(new SharedParts(s));
  const int status = RUN_ALL_TESTS();
  s.browser.reset();
  s.browsers.reset();
  s.nats.reset();
  shared = nullptr;
  return status;
}

void ReaderTest::SetUp() {
  ASSERT_NE(shared, nullptr) << "not run by ReaderTestMain";
  ASSERT_NE(shared->browser, nullptr);
  store_ = db::test_support::OpenStore(db_path_, log_.logger());
  ASSERT_NE(store_, nullptr);
  sub_ = std::make_unique<Subscriber>(shared->nats->port(), pub::kSubject);
}

void ReaderTest::TearDown() {
  // gtest calls TearDown even after a failed SetUp, so `shared` may be null here.
  if (shared != nullptr) shared->pages.Handle(kPagePath, NotFound);
}

// The handler owns the body and copies it into each response, so a reload gets the same page.
void ReaderTest::Serve(std::string body) {
  Handle([body = std::move(body)](const HttpServer::Request&) {
    HttpServer::Response res;
    res.body = body;
    return res;
  });
}

void ReaderTest::Handle(HttpServer::Handler h) { shared->pages.Handle(kPagePath, std::move(h)); }

ReadResult ReaderTest::Read() {
  ReadResult r;
  log_.Clear();
  const auto start = std::chrono::steady_clock::now();
  r.status = shared->exec(base::Context{}, store_.get(), *shared->browser, log_.logger());
  r.lines.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const std::string& line : log_.Rest()) r.lines.out += line;
  return r;
}

std::vector<std::string> ReaderTest::Messages(size_t expected) {
  // May return fewer than `expected` when the 30 s run out, so callers check the count.
  if (expected > 0) return sub_->Wait(expected, std::chrono::seconds(30));
  return sub_->Settle();
}

std::vector<nlohmann::json> ReaderTest::JSONMessages(size_t expected) {
  return ParseAll(Messages(expected));
}

std::vector<std::vector<std::string>> ReaderTest::Institutions() const {
  return Query(db_path_, "SELECT id, name, short_name, created FROM institutions ORDER BY id");
}

std::vector<std::vector<std::string>> ReaderTest::Histories() const {
  return Query(db_path_,
               "SELECT id, name_id, compra, venta, parser, parsed FROM histories ORDER BY id");
}

// Reads the case's page once and checks the outcome, then the reader's own log lines. Sizes are
// asserted before indexing, so a missing row or message fails the test without reading past an
// end.
void ReadCaseTest::TestBody() {
  const ReadCase& c = c_;
  Serve(c.page());
  const ReadResult r = Read();
  const std::string& out = r.lines.out;

  if (!c.error.empty()) {
    ASSERT_FALSE(r.status.ok()) << out;
    // regex_match has to cover the whole text, so a pattern for part of a message does not pass.
    EXPECT_TRUE(std::regex_match(r.status.message(), std::regex(c.error))) << r.status.message();
    EXPECT_TRUE(c.stored.empty()) << "a case that fails stores nothing";
    EXPECT_TRUE(Institutions().empty());
    EXPECT_TRUE(Histories().empty());
    EXPECT_TRUE(Messages(0).empty());
  } else {
    ASSERT_TRUE(r.status.ok()) << r.status.message() << "\n" << out;
    EXPECT_EQ(StoredReadings(db_path()), c.stored);
    const std::vector<std::vector<std::string>> inst = Institutions();
    // Each stored record must be a new institution: two records need two institutions, two history
    // rows and two messages, so a case cannot repeat a name.
    ASSERT_EQ(inst.size(), c.stored.size());
    const std::vector<nlohmann::json> msgs = JSONMessages(c.stored.size());
    ASSERT_EQ(msgs.size(), c.stored.size());
    for (size_t i = 0; i < c.stored.size(); ++i) {
      EXPECT_EQ(inst[i][1], c.stored[i].name);
      EXPECT_EQ(msgs[i]["message"], "add new institution");
      ExpectReading(msgs[i]["data"]["after"], c.stored[i]);
    }
  }

  // The reader's own lines: its name right after the message, then the
  // fields the case names.
  std::vector<nlohmann::json> own;
  for (const std::string& line : r.lines.Lines()) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (!j.contains("scrapper")) continue;
    // Checked on the raw text, because the parsed object sorts its keys and loses the order in
    // which they were written.
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\{"level":"[A-Z]+","msg":"[^"]*","scrapper":")")))
        << line;
    own.push_back(std::move(j));
  }
  ASSERT_EQ(own.size(), c.lines.size()) << out;
  for (size_t i = 0; i < own.size(); ++i) {
    const nlohmann::json want = nlohmann::json::parse(c.lines[i]);
    // Only the fields named in the case are compared: {"msg":"x"} leaves the rest of the line
    // free. Indexing a missing key yields null, which differs from any non-null value wanted.
    for (const auto& [key, value] : want.items()) EXPECT_EQ(own[i][key], value) << own[i];
    for (const char* key : {"err", "error"}) {
      if (own[i].contains(key)) {
        EXPECT_EQ(own[i][key], r.status.message()) << own[i];
      }
    }
    if (own[i].contains("value")) {
      // A failing case stores nothing, so a "value" on one of its lines fails here, before
      // stored[0] is touched.
      ASSERT_FALSE(c.stored.empty()) << own[i];
      ExpectReading(own[i]["value"], c.stored[0]);
    }
  }
}

}  // namespace testutil
