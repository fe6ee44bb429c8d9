// Starts the driver, launches the engines named on the command line and then
// leaves in the way asked, so a test can count what stays behind.
//
//   debris_tool MODE [chromium|firefox|webkit]...
//   MODE: exit0 | exit1 | exit2 | abort | wait (sleep until killed)
//
// Once every launch succeeded it creates $DEBRIS_DIR/ready and waits for
// $DEBRIS_DIR/go before leaving (so the test can list its processes first);
// without DEBRIS_DIR it leaves at once. An exit ends the browser side
// first, as the crawler's one way out does; a crash or a kill leaves it to
// the kernel.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "browser/launcher.h"
#include "browser/side.h"
#include "proc/environment.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s exit0|exit1|exit2|abort|wait [engine...]\n", argv[0]);
    return 64;
  }
  const std::string mode = argv[1];
  std::vector<browser::Engine> engines;
  for (int i = 2; i < argc; ++i) {
    const std::string e = argv[i];
    if (e == "chromium") engines.push_back(browser::Engine::kChromium);
    else if (e == "firefox") engines.push_back(browser::Engine::kFirefox);
    else if (e == "webkit") engines.push_back(browser::Engine::kWebKit);
    else {
      std::fprintf(stderr, "unknown engine %s\n", argv[i]);
      return 64;
    }
  }

  browser::Settings settings = browser::Settings::FromEnvironment(proc::CurrentEnvironment());
  auto side = browser::BrowserSide::Make(settings);
  if (!side.ok()) {
    std::fprintf(stderr, "side: %s\n", side.status.message().c_str());
    return 3;
  }
  auto driver = browser::Launcher::Start(*side.value);
  if (!driver.ok()) {
    std::fprintf(stderr, "driver: %s\n", driver.status.message().c_str());
    return 3;
  }
  // Never destroyed, as in the crawler: the way out itself must clean up.
  static auto* browsers = new std::vector<std::unique_ptr<browser::Browser>>;
  for (auto& b : driver.value->LaunchAll(engines)) {
    if (!b.ok()) {
      std::fprintf(stderr, "launch: %s\n", b.status.message().c_str());
      return 3;
    }
    browsers->push_back(std::move(b.value));
  }
  static browser::Launcher* keep = driver.value.release();
  (void)keep;
  browser::BrowserSide* the_side = side.value.release();
  if (const char* dir = std::getenv("DEBRIS_DIR")) {
    const std::string ready = std::string(dir) + "/ready";
    const std::string go = std::string(dir) + "/go";
    if (FILE* f = std::fopen(ready.c_str(), "w")) std::fclose(f);
    while (access(go.c_str(), F_OK) != 0) usleep(20 * 1000);
  }

  for (int status : {0, 1, 2}) {
    if (mode == "exit" + std::to_string(status)) {
      the_side->End();
      std::exit(status);
    }
  }
  if (mode == "abort") std::abort();
  if (mode == "wait") {
    for (;;) pause();
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 64;
}
