#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/ua.h"

namespace helpers {
namespace {

// Gives the planned answers in order and records each bound asked for.
struct Draws {
  explicit Draws(std::vector<int> a) : answers(std::move(a)) {}
  std::vector<int> answers;
  std::vector<int> bounds;
  size_t next = 0;
  std::function<int(int)> fn() {
    return [this](int n) {
      bounds.push_back(n);
      EXPECT_LT(next, answers.size()) << "unplanned draw";
      const int v = next < answers.size() ? answers[next] : 0;
      ++next;
      EXPECT_LT(v, n);
      return v;
    };
  }
};

bool Has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(NewMobileUA, ExampleTexts) {
  const std::string iphone =
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1_2 like Mac OS X) "
      "AppleWebKit/605.1.15 (KHTML, like Gecko) Version/14.1.2 "
      "Mobile/15E148 Safari/604.1";
  for (int ext = 0; ext < 5; ++ext) {
    Draws d({1, 0, ext});
    EXPECT_EQ(NewMobileUA(d.fn()), iphone) << "extension draw " << ext;
    EXPECT_EQ(d.bounds, (std::vector<int>{7, 3, 5}));
  }

  struct Case {
    std::vector<int> answers;
    std::string want;
  } cases[] = {
      {{0, 1, 3, 1},
       "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like "
       "Gecko) Chrome/114.0.0.0 Mobile Safari/537.36"},
      {{3, 0, 2, 0},
       "Mozilla/5.0 (Linux; Android 9; JAT-L41) AppleWebKit/605.1.15 (KHTML, "
       "like Gecko) Gecko/114.0 Firefox/114.0"},
      {{6, 2, 0},
       "Mozilla/5.0 (Linux; U; en-us; KFAPWI Build/JDQ39) Gecko/20100101 "
       "(KHTML, like Gecko) Firefox mobile Safari/537.3"},
  };
  for (const Case& c : cases) {
    Draws d(c.answers);
    EXPECT_EQ(NewMobileUA(d.fn()), c.want);
    std::vector<int> bounds = {7, 3, 5, 2};
    bounds.resize(c.answers.size());
    EXPECT_EQ(d.bounds, bounds) << c.want;
  }
}

// Every combination of draws: the step-5 extension shows only for the
// entry-12 system; every other system replaces it.
TEST(NewMobileUA, ExtensionDrawShowsOnlyForEntry12) {
  const std::string ext_text[] = {"Firefox", "Chrome/87.0.42", "Safari/604.1",
                                  "Safari/537.36", "Version/14.1.2"};
  const std::set<std::string> replaced = {"Version/14.1.2", "Gecko/114.0",
                                          "Chrome/114.0.0.0"};
  const std::string details = "(KHTML, like Gecko) ";
  for (int sys = 0; sys < 7; ++sys) {
    for (int plat = 0; plat < 3; ++plat) {
      for (int ext = 0; ext < 5; ++ext) {
        for (int pick = 0; pick < 2; ++pick) {
          Draws d({sys, plat, ext, pick});
          const std::string ua = NewMobileUA(d.fn());
          const size_t at = ua.find(details) + details.size();
          const std::string shown = ua.substr(at, ua.find(' ', at) - at);
          if (sys == 6) {
            EXPECT_EQ(shown, ext_text[ext]) << ua;
          } else {
            EXPECT_TRUE(replaced.count(shown)) << ua;
          }
        }
      }
    }
  }
}

TEST(NewMobileUA, RandomDrawsStayOnMobileSystems) {
  const char* desktop[] = {"Macintosh", "Windows", "X11"};
  std::set<std::string> systems;
  for (int i = 0; i < 3000; ++i) {
    const std::string ua = NewMobileUA();
    ASSERT_EQ(ua.rfind("Mozilla/5.0 (", 0), 0u) << ua;
    for (const char* d : desktop) ASSERT_FALSE(Has(ua, d)) << ua;
    systems.insert(ua.substr(13, ua.find(')') - 13));
  }
  // 3000 draws miss one of seven equally likely systems with a chance
  // below 1e-199.
  EXPECT_EQ(systems.size(), 7u);
}

}  // namespace
}  // namespace helpers
