// What a page tells for a look after the fact, on real browsers and pages
// served on loopback: the main document's status, the console's errors,
// the requests that failed, and the reader's operations that failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser.h"
#include "testutil/browsers.h"
#include "testutil/testutil.h"

namespace browser {
namespace {

using Response = testutil::HttpServer::Response;

PageOptions Kept() {
  PageOptions o;
  o.user_agent = "report-test";
  o.keep_failed_requests = true;
  return o;
}

class ReportTest : public ::testing::TestWithParam<Engine> {
 protected:
  static void SetUpTestSuite() {
    // The refused port is no page the browsers may reach: every request
    // to it fails, on the side of the browsers' private network too.
    refused_ = new testutil::RefusedPort;
    server_ = new testutil::HttpServer;
    const std::string refused_image = "<img src=\"" + refused_->url() + "gone.png\">";
    server_->Handle("/troubled", [refused_image](const auto&) {
      return Response{200,
                      "<p id=\"p\">x <i>a</i><i>b</i></p>" + refused_image +
                          "<script>console.error('kaput', 7); console.log('fine');"
                          " setTimeout(() => { throw new TypeError('boom'); }, 0);</script>",
                      "text/html; charset=utf-8",
                      {}};
    });
    server_->Handle("/missing", [](const auto&) {
      return Response{404, "<p>no such page</p>", "text/html; charset=utf-8", {}};
    });
    server_->Handle("/moved", [](const auto&) {
      return Response{302, "", "text/html; charset=utf-8", {{"Location", "/missing"}}};
    });
    browsers_ = new testutil::Browsers({Engine::kChromium, Engine::kFirefox, Engine::kWebKit},
                                       {server_->url("/")});
  }
  static void TearDownTestSuite() {
    delete browsers_;
    browsers_ = nullptr;
    delete server_;
    server_ = nullptr;
    delete refused_;
    refused_ = nullptr;
  }

  std::unique_ptr<Page> Open(const PageOptions& options = Kept()) {
    base::Result<std::unique_ptr<Page>> p = browsers_->Get(GetParam()).NewPage(options);
    EXPECT_TRUE(p.ok()) << p.status.message();
    return std::move(p.value);
  }

  bool webkit() const { return GetParam() == Engine::kWebKit; }

  static testutil::RefusedPort* refused_;
  static testutil::HttpServer* server_;
  static testutil::Browsers* browsers_;
};

testutil::RefusedPort* ReportTest::refused_ = nullptr;
testutil::HttpServer* ReportTest::server_ = nullptr;
testutil::Browsers* ReportTest::browsers_ = nullptr;

// The status is the main document's last answer, after its redirects.
TEST_P(ReportTest, StatusOfTheMainDocument) {
  const struct {
    const char* path;
    int status;
  } cases[] = {{"/troubled", 200}, {"/missing", 404}, {"/moved", 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::unique_ptr<Page> page = Open();
    ASSERT_TRUE(page->Goto(server_->url(c.path), 30000).ok());
    const PageReport r = page->Report(5000);
    EXPECT_EQ(page->requested_url(), server_->url(c.path));
    if (webkit()) {
      EXPECT_EQ(r.status.status.message(), "WebKitGTK's navigation timing has no response status");
      continue;
    }
    ASSERT_TRUE(r.status.ok()) << r.status.status.message();
    EXPECT_EQ(r.status.value, c.status);
  }
}

TEST_P(ReportTest, ConsoleErrorsAndFailedRequests) {
  std::unique_ptr<Page> page = Open();
  ASSERT_TRUE(page->Goto(server_->url("/troubled"), 30000).ok());
  // The exception comes after the load, and the driver hears of it later.
  PageReport r = page->Report(5000);
  for (int i = 0; i < 50 && !webkit(); ++i) {
    if (r.console_errors.ok() && !r.console_errors.value.empty() &&
        r.console_errors.value.back() == "Uncaught TypeError: boom" &&
        r.failed_requests.ok() && !r.failed_requests.value.empty()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = page->Report(5000);
  }
  if (webkit()) {
    // WebDriver tells neither; the report says so rather than "none".
    EXPECT_NE(r.console_errors.status.message().find("does not report"), std::string::npos);
    EXPECT_NE(r.failed_requests.status.message().find("does not report"), std::string::npos);
    return;
  }
  ASSERT_TRUE(r.console_errors.ok()) << r.console_errors.status.message();
  const std::vector<std::string>& errors = r.console_errors.value;
  ASSERT_GE(errors.size(), 2u) << testing::PrintToString(errors);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "kaput 7"), errors.end())
      << testing::PrintToString(errors);
  EXPECT_EQ(errors.back(), "Uncaught TypeError: boom");
  for (const std::string& e : errors) EXPECT_EQ(e.find("fine"), std::string::npos) << e;

  ASSERT_TRUE(r.failed_requests.ok()) << r.failed_requests.status.message();
  ASSERT_EQ(r.failed_requests.value.size(), 1u);
  EXPECT_EQ(r.failed_requests.value[0].url, refused_->url() + "gone.png");
  EXPECT_FALSE(r.failed_requests.value[0].error.empty());
}

// A page that did not ask keeps none: the report says so.
TEST_P(ReportTest, FailedRequestsOnlyWhenKept) {
  if (webkit()) GTEST_SKIP() << "WebKitGTK reports no requests";
  std::unique_ptr<Page> page = Open(PageOptions{});
  ASSERT_TRUE(page->Goto(server_->url("/troubled"), 30000).ok());
  const PageReport r = page->Report(5000);
  EXPECT_FALSE(r.failed_requests.ok());
  EXPECT_TRUE(r.status.ok());
}

// A navigation that got no answer: no status, and its request failed.
TEST_P(ReportTest, RefusedNavigation) {
  std::unique_ptr<Page> page = Open();
  const base::Status st = page->Goto(refused_->url(), 10000);
  ASSERT_FALSE(st.ok());
  const PageReport r = page->Report(5000);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(page->requested_url(), refused_->url());
  const std::vector<FailedStep> steps = page->FailedSteps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].action, "goto");
  EXPECT_EQ(steps[0].target, refused_->url());
  EXPECT_EQ(steps[0].error.message(), st.message());
  if (webkit()) return;
  ASSERT_TRUE(r.failed_requests.ok()) << r.failed_requests.status.message();
  ASSERT_EQ(r.failed_requests.value.size(), 1u);
  EXPECT_EQ(r.failed_requests.value[0].url, refused_->url());
}

// Every failed operation is noted with its selector and error, the ones a
// reader goes on after included; the latest 20 are kept.
TEST_P(ReportTest, FailedSteps) {
  std::unique_ptr<Page> page = Open();
  ASSERT_TRUE(page->Goto(server_->url("/troubled"), 30000).ok());
  const base::Status waited = page->Locate("#ghost").WaitFor({300.0, "visible"});
  EXPECT_TRUE(page->Locate("#p").TextContent().ok());
  const base::Result<std::string> text = page->Locate("#p").Locate("i").TextContent();
  EXPECT_TRUE(page->Locate("#ghost").All().ok());  // no match is no failure
  std::vector<FailedStep> steps = page->FailedSteps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].action, "waitFor");
  EXPECT_EQ(steps[0].target, "#ghost");
  EXPECT_EQ(steps[0].error.message(), waited.message());
  EXPECT_EQ(steps[1].action, "textContent");
  EXPECT_EQ(steps[1].target, "#p >> i");
  EXPECT_EQ(steps[1].error.message(), text.status.message());

  // Not CSS: refused at once.
  for (int i = 0; i < 25; ++i) (void)page->Locate("#p >> i[" + std::to_string(i)).Count();
  steps = page->FailedSteps();
  ASSERT_EQ(steps.size(), 20u);
  EXPECT_EQ(steps.front().target, "#p >> i[5");
  EXPECT_EQ(steps.back().action, "count");
  EXPECT_EQ(steps.back().target, "#p >> i[24");
  EXPECT_EQ(page->options().user_agent, "report-test");
}

INSTANTIATE_TEST_SUITE_P(Engines, ReportTest,
                         ::testing::Values(Engine::kChromium, Engine::kFirefox, Engine::kWebKit),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

}  // namespace
}  // namespace browser
