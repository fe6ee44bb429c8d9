// The mobile user agent: a system, a platform and an extension drawn from
// fixed tables.
#include "helpers/ua.h"

#include <random>
#include <string_view>

namespace helpers {
namespace {

// Taking the array by reference lets N be deduced from the table, so the draw ranges follow when
// entries are added.
template <typename T, size_t N>
constexpr int Size(const T (&)[N]) {
  return static_cast<int>(N);
}

// Entries 0 to 4 are desktop systems and are never drawn.
constexpr const char* kSystems[] = {
    "Macintosh; Intel Mac OS X 10_15_7",
    "Windows NT 10.0; Win64; x64",
    "Windows NT 6.1; Win64; x64; rv:109.0",
    "X11; Linux x86_64",
    "X11; CrOS x86_64 14541.0.0",
    "Linux; Android 10; K",
    "iPhone; CPU iPhone OS 17_1_2 like Mac OS X",
    "iPhone; CPU iPhone OS 14_6 like Mac OS X",
    "Linux; Android 9; JAT-L41",
    "Linux; Android 11; SAMSUNG SM-G973U",
    "iPad; CPU OS 14_7_1 like Mac OS X",
    "Linux; U; en-us; KFAPWI Build/JDQ39",
};
// Must stay the index of the first mobile entry: a desktop system added above without raising it
// would shift the range.
constexpr int kFirstMobileSystem = 5;

constexpr const char* kPlatformInfo[] = {
    "AppleWebKit/605.1.15",
    "AppleWebKit/537.36",
    "Gecko/20100101",
};
constexpr const char* kPlatformDetails = "KHTML, like Gecko";
constexpr const char* kExtensionInfo[] = {
    "Firefox",      "Chrome/87.0.42", "Safari/604.1",
    "Safari/537.36", "Version/14.1.2",
};

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Gives 0 to n - 1, both ends included, so n must be at least 1. The engine is seeded once, at the
// first call, and later draws continue its sequence.
int RandomDraw(int n) {
  static std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, n - 1)(engine);
}

}  // namespace

std::string NewMobileUA() { return NewMobileUA(RandomDraw); }

std::string NewMobileUA(const std::function<int(int)>& draw) {
  const std::string version = "Mozilla/5.0";
  // With 12 systems this is draw(7), whose 0 to 6 become indexes 5 to 11.
  const std::string system =
      kSystems[kFirstMobileSystem + draw(Size(kSystems) - kFirstMobileSystem)];
  const std::string platformInfo = kPlatformInfo[draw(Size(kPlatformInfo))];
  const std::string platformDetails = kPlatformDetails;
  // Drawn for every system, but it survives only in the last branch below; the other two overwrite
  // it.
  std::string extensionsinfo = kExtensionInfo[draw(Size(kExtensionInfo))];
  std::string extra;
  if (Contains(system, "iPhone") || Contains(system, "iPad")) {
    extensionsinfo = "Version/14.1.2";
    extra = "Mobile/15E148 Safari/604.1";
  } else if (Contains(system, "Android")) {
    // Only the first two entries can come up, Firefox and Chrome, so their place at the head of
    // the table matters.
    const std::string selected = kExtensionInfo[draw(2)];
    if (Contains(selected, "Firefox")) {
      extensionsinfo = "Gecko/114.0";
      extra = "Firefox/114.0";
    } else {
      extensionsinfo = "Chrome/114.0.0.0";
      extra = "Mobile Safari/537.36";
    }
  } else {
    // Reached only by the KFAPWI system, which keeps its drawn extension: 3 platforms times 5
    // extensions give 15 texts, each with chance 1/7 * 1/3 * 1/5 = 1/105.
    extra = "mobile Safari/537.3";
  }
  return version + " (" + system + ") " + platformInfo + " (" +
         platformDetails + ") " + extensionsinfo + " " + extra;
}

}  // namespace helpers
