// The C++ side of bench/browser_bench: times the browser layer the crawler
// uses. Prints "key value" lines (milliseconds, KiB) for the script.
//
//   browser_bench launch                  driver start + launch, both ways
//   browser_bench cycle URL N ENGINE...   N page cycles on each engine
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "browser/launcher.h"
#include "browser/side.h"
#include "proc/environment.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

browser::Engine ParseEngine(const std::string& s) {
  if (s == "firefox") return browser::Engine::kFirefox;
  if (s == "webkit") return browser::Engine::kWebKit;
  return browser::Engine::kChromium;
}

void Check(const base::Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.message().c_str());
    std::exit(1);
  }
}

// The bench's browser side, made once, for all its drivers; its browsers
// may reach the page at `url`.
browser::BrowserSide& Side(const std::string& url = "") {
  static browser::BrowserSide* side = [&url] {
    browser::Settings settings = browser::Settings::FromEnvironment(proc::CurrentEnvironment());
    settings.page_addresses = {url};
    auto s = browser::BrowserSide::Make(std::move(settings));
    Check(s.status, "browser side");
    return s.value.release();
  }();
  return *side;
}

std::unique_ptr<browser::Launcher> StartDriver(const std::string& url = "") {
  auto d = browser::Launcher::Start(Side(url));
  Check(d.status, "driver");
  return std::move(d.value);
}

// The engines in `set`, either with one LaunchAll or one Launch after the
// other; returns the time from driver start to the last browser running.
double LaunchSet(const std::vector<browser::Engine>& set, bool together) {
  const auto t = Clock::now();
  auto driver = StartDriver();
  std::vector<std::unique_ptr<browser::Browser>> browsers;
  if (together) {
    for (auto& b : driver->LaunchAll(set)) {
      Check(b.status, "launch");
      browsers.push_back(std::move(b.value));
    }
  } else {
    for (browser::Engine e : set) {
      auto b = driver->Launch(e);
      Check(b.status, "launch");
      browsers.push_back(std::move(b.value));
    }
  }
  return MsSince(t);
}

// A page cycle as a reader goes through it: new page, navigate, 20 reads,
// close.
void Cycle(browser::Browser& b, const std::string& url) {
  browser::PageOptions o;
  o.user_agent = "Mozilla/5.0 (Linux; Android 13) bench";
  o.has_touch = true;
  o.viewport_width = o.screen_width = 412;
  o.viewport_height = o.screen_height = 915;
  auto page = b.NewPage(o);
  Check(page.status, "new page");
  Check(page.value->Goto(url, 30000), "goto");
  for (int i = 0; i < 20; ++i) {
    auto t = page.value->Locate("#t" + std::to_string(i)).TextContent();
    Check(t.status, "text");
  }
  Check(page.value->Close(), "close");
}

void PrintPeakRss() {
  rusage ru = {};
  getrusage(RUSAGE_SELF, &ru);  // this process only, not the driver
  std::printf("peak_rss_kib %ld\n", ru.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "launch") {
    const std::vector<browser::Engine> pair = {browser::Engine::kChromium,
                                               browser::Engine::kFirefox};
    const std::vector<browser::Engine> all = {browser::Engine::kChromium,
                                              browser::Engine::kFirefox,
                                              browser::Engine::kWebKit};
    // Alternate the two ways so neither gets all the warm caches.
    for (int round = 0; round < 3; ++round) {
      std::printf("launch_pair_sequential_ms %.1f\n", LaunchSet(pair, false));
      std::printf("launch_pair_concurrent_ms %.1f\n", LaunchSet(pair, true));
      std::printf("launch_all_sequential_ms %.1f\n", LaunchSet(all, false));
      std::printf("launch_all_concurrent_ms %.1f\n", LaunchSet(all, true));
    }
    PrintPeakRss();
    return 0;
  }
  if (mode == "cycle" && argc > 4) {
    const std::string url = argv[2];
    const int n = std::atoi(argv[3]);
    auto driver = StartDriver(url);
    for (int i = 4; i < argc; ++i) {
      auto b = driver->Launch(ParseEngine(argv[i]));
      Check(b.status, "launch");
      Cycle(*b.value, url);  // warm-up, not counted
      const auto t = Clock::now();
      for (int k = 0; k < n; ++k) Cycle(*b.value, url);
      std::printf("cycle_%s_ms %.2f\n", argv[i], MsSince(t) / n);
    }
    PrintPeakRss();
    return 0;
  }
  std::fprintf(stderr, "usage: %s launch | cycle URL N ENGINE...\n", argv[0]);
  return 64;
}
