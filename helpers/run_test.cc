#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "helpers/run.h"
#include "helpers/page.h"

namespace helpers {
namespace {

// A browser that only stands for "which browser was passed"; asking it for
// a page fails.
class StandInBrowser : public browser::Browser {
 public:
  explicit StandInBrowser(browser::Engine e) : engine_(e) {}
  browser::Engine engine() const override { return engine_; }
  base::Result<std::unique_ptr<browser::Page>> NewPage(
      const browser::PageOptions&) override {
    return base::Status::Error("browser has been closed",
                               base::Status::Kind::kClosed);
  }

 private:
  browser::Engine engine_;
};

// Log lines without their "time" member and line break.
struct Capture {
  std::vector<std::string> lines;
  base::Logger logger() {
    return base::Logger([this](std::string_view l) {
      static const std::regex time_re(R"(^\{"time":"[^"]+",)");
      std::string s(l);
      EXPECT_EQ(s.back(), '\n');
      s.pop_back();
      EXPECT_TRUE(std::regex_search(s, time_re)) << s;
      lines.push_back(std::regex_replace(s, time_re, "{"));
    });
  }
};

TEST(ExecTask, AttemptsLinesAndCounter) {
  struct Case {
    std::string name;
    std::vector<base::Status> attempts;  // what each call returns
    std::vector<std::string> lines;
    int counted;
    std::string result;  // "" for ok
  } cases[] = {
      {"inf",
       {base::Status()},
       {R"({"level":"INFO","msg":"executed","parser":"inf","errors":0})"},
       0,
       ""},
      {"brd",  // not in the counter yet
       {base::Status::Error("no \"rate\" <td> found"), base::Status()},
       {R"({"level":"ERROR","msg":"no \"rate\" <td> found","parser":"brd"})",
        R"({"level":"INFO","msg":"executed","parser":"brd","errors":1})"},
       1,
       ""},
      {"bcd",
       {base::Status::Error("first"), base::Status::Error("second")},
       {R"({"level":"ERROR","msg":"first","parser":"bcd"})",
        R"({"level":"INFO","msg":"executed","parser":"bcd","errors":2})"},
       2,
       "second"},
      // An error that ends the run stops the runner where it is: no retry,
      // no count and no line of its own.
      {"apa", {base::Status::Error("no page", base::Status::Kind::kFatal)}, {}, 0, "no page"},
      {"bpd",
       {base::Status::Error("first"), base::Status::Error("no page", base::Status::Kind::kFatal)},
       {R"({"level":"ERROR","msg":"first","parser":"bpd"})"},
       1,
       "no page"},
      {"scotia", {base::Status::Error("empty connection stream", base::Status::Kind::kAbort)},
       {}, 0, "empty connection stream"},
  };
  StandInBrowser chrome(browser::Engine::kChromium);
  StandInBrowser firefox(browser::Engine::kFirefox);
  StandInBrowser webkit(browser::Engine::kWebKit);
  const std::vector<browser::Browser*> list = {&chrome, &firefox, &webkit};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    const base::Logger log = cap.logger();
    std::map<std::string, int> counter = {
        {"bcd", 0}, {"bpd", 0}, {"apap", 0}, {"inf", 0}};
    const base::Context ctx;
    db::DB* const store = reinterpret_cast<db::DB*>(&counter);  // passed through
    std::vector<browser::Browser*> seen;
    size_t calls = 0;
    const base::Status got = ExecTask(
        ctx, store, list, log, counter, c.name,
        [&](const base::Context& cx, db::DB* d, browser::Browser& b,
            const base::Logger&) {
          EXPECT_EQ(&cx, &ctx);
          EXPECT_EQ(d, store);
          seen.push_back(&b);
          return c.attempts.at(calls++);
        });
    EXPECT_EQ(calls, c.attempts.size());
    const std::vector<browser::Browser*> want_seen(list.begin(),
                                                   list.begin() + calls);
    EXPECT_EQ(seen, want_seen);
    EXPECT_EQ(cap.lines, c.lines);
    const auto it = counter.find(c.name);
    EXPECT_EQ(it == counter.end() ? 0 : it->second, c.counted);
    EXPECT_EQ(got.ok(), c.result.empty());
    EXPECT_EQ(got.message(), c.result);
  }
}

// A refused page ends the run: the line is logged on the logger itself and
// the error comes back as the kind that stops everything after it.
TEST(WithMobilePage, RefusedPageEndsTheRun) {
  StandInBrowser chrome(browser::Engine::kChromium);
  Capture cap;
  bool ran = false;
  const base::Status got = WithMobilePage(chrome, cap.logger(), [&](browser::Page&) {
    ran = true;
    return base::Status();
  });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(got.Is(base::Status::Kind::kFatal));
  EXPECT_EQ(got.message(), "browser has been closed");
  EXPECT_EQ(cap.lines, (std::vector<std::string>{
                           R"({"level":"ERROR","msg":"creating page","error":"browser has been closed"})"}));
}

}  // namespace
}  // namespace helpers
