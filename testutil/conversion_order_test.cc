// The order in which a reader converts its two figure texts, through the
// real crawler: when both texts are malformed, each conversion writes its
// message to standard error, and those messages come out in the reader's
// order (the sell text first for all but the central bank's reader). Real
// browsers on the reader's sample page with both figures malformed, served
// on loopback.
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/e2e.h"
#include "testutil/readers.h"

namespace testutil {
namespace {

struct OrderCase {
  std::string name;      // the case's name
  std::string module;    // the reader's directory, which holds sample.html
  std::string page_var;  // the variable that names its page
  std::string buy_from, buy_to;    // the buy text made malformed...
  std::string sell_from, sell_to;  // ...and the sell text
  // The conversion messages of one attempt, in order.
  std::vector<std::string> messages;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

const OrderCase kCases[] = {
    {"Apa", "apa", "APA", "RD$ 58.50", "RD$ 1.2.3", "RD$ 59.10", "RD$ 4.5.6",
     {R"(parsing "4.5.6": invalid syntax)", R"(parsing "1.2.3": invalid syntax)"}},
    {"Bnc", "bnc", "BNC", "value=\"58.30\"", "value=\"1.2.3\"", "value=\"59.40\"",
     "value=\"4.5.6\"",
     {R"(parsing "4.5.6": invalid syntax)", R"(parsing "1.2.3": invalid syntax)"}},
    // This reader stores its zeros: one attempt, no retry.
    {"Vimenca", "vimenca", "VIMENCA", "RD$ 58.25", "RD$ 1.2.3", "RD$ 59.35", "RD$ 4.5.6",
     {R"(parsing "4.5.6": invalid syntax)", R"(parsing "1.2.3": invalid syntax)"}},
    // The onsite row fails, so the online row is not read.
    {"ScotiaOnsite", "scotia", "SCOTIA", "RD$58.20", "RD$1.2.3", "RD$59.30", "RD$4.5.6",
     {R"(parsing "4.5.6": invalid syntax)", R"(parsing "1.2.3": invalid syntax)"}},
    {"ScotiaOnline", "scotia", "SCOTIA", "RD$58.40", "RD$1.2.3", "RD$59.10", "RD$4.5.6",
     {R"(parsing "4.5.6": invalid syntax)", R"(parsing "1.2.3": invalid syntax)"}},
    // The central bank's reader converts the buy text first.
    {"Bcd", "bcd", "BCD", ">58.6012<", ">1.2.3<", ">59.1234<", ">4.5.6<",
     {R"(parsing "1.2.3": invalid syntax)", R"(parsing "4.5.6": invalid syntax)"}},
};

// The conversion messages in `err`, in order.
std::vector<std::string> ConversionMessages(const std::string& err) {
  static const std::regex kMessage(R"(parsing "[^"]*": [a-z ]+)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), kMessage);
       it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

class ConversionOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(ConversionOrder, BothTextsMalformed) {
  const OrderCase& c = GetParam();
  Crawl crawl;
  const std::string page = Replaced(Replaced(SamplePage(c.module), c.buy_from, c.buy_to),
                                    c.sell_from, c.sell_to);
  Serve(crawl.pages(), "/page.html", page);
  const ProcResult r = crawl.Run(c.module, {{c.page_var, crawl.url("/page.html")}});
  const std::vector<std::string> got = ConversionMessages(r.err);
  // Each attempt (the first and, when it fails, the retry) converts both.
  ASSERT_FALSE(got.empty()) << r.err;
  ASSERT_EQ(got.size() % c.messages.size(), 0u) << r.err;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], c.messages[i % c.messages.size()]) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, ConversionOrder, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<OrderCase>& i) { return i.param.name; });

}  // namespace
}  // namespace testutil
