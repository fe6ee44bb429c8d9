// Run control (browser set, task runner), the page every reader opens, and
// the mobile user agent it presents.
#include "helpers/helpers.h"

#include <cstdlib>
#include <random>
#include <utility>

#include "db/db.h"

namespace helpers {
namespace {

// Launches the browser set, runs reader tasks with one fallback browser, and gives readers a
// phone-like page with a random mobile user agent. ExecTask calls a reader, which can use
// ReadAndInspect to scrape on a page from WithMobilePage and hand the record to the store before
// that page is closed. Failure to start the driver, a browser or a page ends the process, while a
// reader's own failure comes back as a Status.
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
constexpr int kFirstMobileSystem = 5;

constexpr const char* kPlatformInfo[] = {
    "AppleWebKit/605.1.15",
    "AppleWebKit/537.36",
    "Gecko/20100101",
};
constexpr const char* kPlatformDetails = "KHTML, like Gecko";
// Order matters: the Android branch of NewMobileUA draws only from the first two entries, Firefox
// and Chrome.
constexpr const char* kExtensionInfo[] = {
    "Firefox",      "Chrome/87.0.42", "Safari/604.1",
    "Safari/537.36", "Version/14.1.2",
};

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The bounds are inclusive, hence n - 1; n must be at least 1. The engine is seeded once, on the
// first call.
int RandomDraw(int n) {
  static std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, n - 1)(engine);
}

// The page every reader reads on: a phone-sized touch screen.
browser::PageOptions MobilePageOptions() {
  browser::PageOptions o;
  o.user_agent = NewMobileUA();
  o.has_touch = true;
  o.viewport_width = 412;
  o.viewport_height = 915;
  o.screen_width = 412;
  o.screen_height = 915;
  return o;
}

}  // namespace

std::string NewMobileUA() { return NewMobileUA(RandomDraw); }

std::string NewMobileUA(const std::function<int(int)>& draw) {
  const std::string version = "Mozilla/5.0";
  // Seven of the twelve entries are mobile, so the draw gives 0 to 6 and the index 5 to 11.
  const std::string system =
      kSystems[kFirstMobileSystem + draw(Size(kSystems) - kFirstMobileSystem)];
  const std::string platformInfo = kPlatformInfo[draw(Size(kPlatformInfo))];
  const std::string platformDetails = kPlatformDetails;
  std::string extensionsinfo = kExtensionInfo[draw(Size(kExtensionInfo))];
  std::string extra;
  if (Contains(system, "iPhone") || Contains(system, "iPad")) {
    extensionsinfo = "Version/14.1.2";
    extra = "Mobile/15E148 Safari/604.1";
  } else if (Contains(system, "Android")) {
    const std::string selected = kExtensionInfo[draw(2)];
    if (Contains(selected, "Firefox")) {
      extensionsinfo = "Gecko/114.0";
      extra = "Firefox/114.0";
    } else {
      extensionsinfo = "Chrome/114.0.0.0";
      extra = "Mobile Safari/537.36";
    }
  } else {
    // Reached by the KFAPWI entry, the one mobile system naming neither Android, iPhone nor iPad;
    // it keeps the extension drawn above.
    extra = "mobile Safari/537.3";
  }
  return version + " (" + system + ") " + platformInfo + " (" +
         platformDetails + ") " + extensionsinfo + " " + extra;
}

BrowserSet CreateBrowser(const base::Logger& log) {
  base::Result<std::unique_ptr<browser::Driver>> driver =
      browser::Driver::Start(true);
  if (!driver.ok()) {
    log.Error("could not start automation driver", {{"error", driver.status}});
    std::exit(1);
  }
  // Launched together; failures are reported in this order.
  std::vector<base::Result<std::unique_ptr<browser::Browser>>> launched =
      driver.value->LaunchAll({browser::Engine::kFirefox,
                               browser::Engine::kChromium,
                               browser::Engine::kWebKit});
  for (const auto& b : launched) {
    if (!b.ok()) {
      log.Error("could not start browser", {{"error", b.status}});
      std::exit(1);
    }
  }
  BrowserSet set;
  set.driver = std::move(driver.value);
  // The indexes follow the order passed to LaunchAll; change both together.
  set.firefox = std::move(launched[0].value);
  set.chrome = std::move(launched[1].value);
  set.webkit = std::move(launched[2].value);
  return set;
}

// browser must hold at least two entries. When both attempts fail the counter rises by two, and
// the returned status is the second one's, whose text is not logged here.
base::Status ExecTask(const base::Context& ctx, db::DB* dbi,
                      const std::vector<browser::Browser*>& browser,
                      const base::Logger& log,
                      std::map<std::string, int>& errCounter,
                      const std::string& parserName,
                      const ParserEntry& parserExecution) {
  base::Status err = parserExecution(ctx, dbi, *browser[0], log);
  if (!err.ok()) {
    errCounter[parserName]++;
    log.Error(err.message(), {{"parser", parserName}});
    err = parserExecution(ctx, dbi, *browser[1], log);
    if (!err.ok()) errCounter[parserName]++;
  }
  // Using find instead of operator[] keeps a parser without failures out of the map. The count
  // includes earlier calls with the same map.
  const auto it = errCounter.find(parserName);
  log.Info("executed", {{"parser", parserName},
                        {"errors", it == errCounter.end() ? 0 : it->second}});
  return err;
}

base::Status WithMobilePage(
    browser::Browser& browser, const base::Logger& log,
    const std::function<base::Status(browser::Page&)>& body) {
  base::Result<std::unique_ptr<browser::Page>> page =
      browser.NewPage(MobilePageOptions());
  if (!page.ok()) {
    log.Error("creating page", {{"error", page.status}});
    std::exit(1);
  }
  // The close's outcome does not change the result.
  base::Status result;
  try {
    result = body(*page.value);
  } catch (...) {
    // Closed here because the exception skips the close below; the bare throw passes on the same
    // exception.
    page.value->Close();
    throw;
  }
  page.value->Close();
  return result;
}

base::Status ReadAndInspect(
    browser::Browser& browser, const base::Logger& log, db::DB* dbi,
    const std::function<base::Result<base::History>(browser::Page&)>& scrape) {
  return WithMobilePage(browser, log, [&](browser::Page& page) {
    base::Result<base::History> r = scrape(page);
    if (!r.ok()) return r.status;
    return db::Inspect(dbi, r.value);
  });
}

}  // namespace helpers
