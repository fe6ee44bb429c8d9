#include "testutil/reader_harness.h"

#include <stdlib.h>

#include <chrono>
#include <exception>
#include <utility>

#include "base/context.h"
#include "browser/browser.h"
#include "pub/pub.h"
#include "testutil/browsers.h"

namespace testutil {
namespace {

// Where the reader finds its page, on the binary's page server.
constexpr char kPagePath[] = "/reader/page.html";

// What the tests of one binary share, made by ReaderTestMain.
struct Shared {
  HttpServer pages;
  helpers::ParserEntry exec;
  std::unique_ptr<NatsServer> nats;
  std::unique_ptr<Browsers> browsers;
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
    } catch (const std::exception& e) {
      FAIL() << e.what();  // no test runs then
    }
  }
  void TearDown() override {
    s_.browsers.reset();
    s_.nats.reset();
  }

 private:
  Shared& s_;
};

}  // namespace

int ReaderTestMain(int argc, char** argv, const char* page_var, helpers::ParserEntry exec) {
  testing::InitGoogleTest(&argc, argv);
  Shared s{HttpServer(), std::move(exec), nullptr, nullptr};
  s.pages.Handle(kPagePath, NotFound);
  if (setenv(page_var, s.pages.url(kPagePath).c_str(), 1) != 0) return 1;
  shared = &s;
  testing::AddGlobalTestEnvironment(new SharedParts(s));
  const int status = RUN_ALL_TESTS();
  s.browsers.reset();
  s.nats.reset();
  shared = nullptr;
  return status;
}

void ReaderTest::SetUp() {
  ASSERT_NE(shared, nullptr) << "not run by ReaderTestMain";
  ASSERT_NE(shared->browsers, nullptr);
  store_ = db::test_support::OpenStore(db_path_, log_.logger());
  ASSERT_NE(store_, nullptr);
  sub_ = std::make_unique<Subscriber>(shared->nats->port(), pub::kSubject);
}

void ReaderTest::TearDown() {
  if (shared != nullptr) shared->pages.Handle(kPagePath, NotFound);
}

void ReaderTest::Serve(std::string body) {
  Handle([body = std::move(body)](const HttpServer::Request&) {
    HttpServer::Response res;
    res.body = body;
    return res;
  });
}

void ReaderTest::Handle(HttpServer::Handler h) { shared->pages.Handle(kPagePath, std::move(h)); }

int ReaderTest::PageHits() const { return shared->pages.hits(kPagePath); }

ReadResult ReaderTest::Read() {
  ReadResult r;
  log_.Clear();
  const auto start = std::chrono::steady_clock::now();
  r.status = shared->exec(base::Context{}, store_.get(),
                          shared->browsers->Get(browser::Engine::kChromium), log_.logger());
  r.lines.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const std::string& line : log_.Rest()) r.lines.out += line;
  return r;
}

void ReaderTest::Redial(const std::string& dburi) {
  store_.reset();
  store_ = db::test_support::OpenStore(dburi, log_.logger());
  ASSERT_NE(store_, nullptr);
}

std::vector<std::string> ReaderTest::Messages(size_t expected) {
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

}  // namespace testutil
