#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/ua.h"

namespace helpers {
namespace {

// Every text the generator may give, built here from its tables: a phone or
// tablet system, any platform, and the endings that system calls for.
std::set<std::string> AllowedForms() {
  const std::vector<std::string> apple = {
      "iPhone; CPU iPhone OS 17_1_2 like Mac OS X",
      "iPhone; CPU iPhone OS 14_6 like Mac OS X",
      "iPad; CPU OS 14_7_1 like Mac OS X",
  };
  const std::vector<std::string> android = {
      "Linux; Android 10; K",
      "Linux; Android 9; JAT-L41",
      "Linux; Android 11; SAMSUNG SM-G973U",
  };
  const std::string kindle = "Linux; U; en-us; KFAPWI Build/JDQ39";
  const std::vector<std::string> platforms = {"AppleWebKit/605.1.15", "AppleWebKit/537.36",
                                              "Gecko/20100101"};
  const std::vector<std::string> extensions = {"Firefox", "Chrome/87.0.42", "Safari/604.1",
                                               "Safari/537.36", "Version/14.1.2"};
  std::set<std::string> out;
  auto add = [&](const std::string& system, const std::string& platform, const std::string& tail) {
    out.insert("Mozilla/5.0 (" + system + ") " + platform + " (KHTML, like Gecko) " + tail);
  };
  for (const std::string& p : platforms) {
    for (const std::string& s : apple) add(s, p, "Version/14.1.2 Mobile/15E148 Safari/604.1");
    for (const std::string& s : android) {
      add(s, p, "Gecko/114.0 Firefox/114.0");
      add(s, p, "Chrome/114.0.0.0 Mobile Safari/537.36");
    }
    for (const std::string& e : extensions) add(kindle, p, e + " mobile Safari/537.3");
  }
  return out;
}

// The product gives each known text for the draws that pick it, asking for
// the ranges its tables have (7 mobile systems, 3 platforms, 5 extensions,
// then 2 for an Android one), and each text is an allowed form.
TEST(NewMobileUA, AllowedFormsHoldTheKnownTexts) {
  struct Case {
    std::vector<std::pair<int, int>> draws;  // (range asked for, value given)
    const char* text;
  };
  const Case cases[] = {
      {{{7, 1}, {3, 0}, {5, 0}},
       "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1_2 like Mac OS X) AppleWebKit/605.1.15 "
       "(KHTML, like Gecko) Version/14.1.2 Mobile/15E148 Safari/604.1"},
      {{{7, 0}, {3, 1}, {5, 0}, {2, 1}},
       "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/114.0.0.0 Mobile Safari/537.36"},
      {{{7, 4}, {3, 2}, {5, 4}, {2, 0}},
       "Mozilla/5.0 (Linux; Android 11; SAMSUNG SM-G973U) Gecko/20100101 (KHTML, like Gecko) "
       "Gecko/114.0 Firefox/114.0"},
      {{{7, 6}, {3, 2}, {5, 0}},
       "Mozilla/5.0 (Linux; U; en-us; KFAPWI Build/JDQ39) Gecko/20100101 (KHTML, like Gecko) "
       "Firefox mobile Safari/537.3"},
  };
  const std::set<std::string> allowed = AllowedForms();
  for (const Case& c : cases) {
    size_t next = 0;
    const std::string ua = NewMobileUA([&](int n) {
      if (next >= c.draws.size()) {
        ADD_FAILURE() << "an extra draw of " << n << " for " << c.text;
        return 0;
      }
      const auto [range, value] = c.draws[next++];
      EXPECT_EQ(n, range) << "draw " << next << " for " << c.text;
      return value;
    });
    EXPECT_EQ(next, c.draws.size()) << c.text;
    EXPECT_EQ(ua, c.text);
    EXPECT_TRUE(allowed.count(ua)) << ua;
  }
}

// Random texts are always one of the allowed forms, and every form comes up.
TEST(NewMobileUA, EveryTextIsAnAllowedFormAndEveryFormIsReached) {
  const std::set<std::string> allowed = AllowedForms();
  std::set<std::string> seen;
  // The rarest form has a chance of 1/105 a draw: 20000 draws all miss it
  // with a chance below 1e-80.
  for (int i = 0; i < 20000; ++i) {
    const std::string ua = NewMobileUA();
    ASSERT_TRUE(allowed.count(ua)) << ua;
    seen.insert(ua);
  }
  EXPECT_EQ(seen, allowed);
}

// Whatever a draw source gives within its bounds, the text is an allowed
// form, and no draw asks for an empty range.
TEST(NewMobileUA, AnyDrawsWithinBoundsGiveAnAllowedForm) {
  const std::set<std::string> allowed = AllowedForms();
  const std::vector<std::function<int(int)>> sources = {
      [](int) { return 0; },
      [](int n) { return n - 1; },
      [](int n) { return n / 2; },
  };
  for (const auto& source : sources) {
    const std::string ua = NewMobileUA([&](int n) {
      EXPECT_GT(n, 0);
      return source(n);
    });
    EXPECT_TRUE(allowed.count(ua)) << ua;
  }
}

}  // namespace
}  // namespace helpers
