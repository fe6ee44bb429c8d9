// Starts the driver, launches the engines named on the command line and then
// leaves in the way asked, so a test can count what stays behind.
//
//   debris_tool MODE [chromium|firefox|webkit]...
//   MODE: exit0 | exit1 | exit2 | abort | wait (sleep until killed)
//
// Once every launch succeeded it creates $DEBRIS_DIR/ready and waits for
// $DEBRIS_DIR/go before leaving (so the test can list its processes first);
// without DEBRIS_DIR it leaves at once.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "browser/browser.h"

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

  auto driver = browser::Driver::Start(false);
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
  static browser::Driver* keep = driver.value.release();
  (void)keep;
  if (const char* dir = std::getenv("DEBRIS_DIR")) {
    const std::string ready = std::string(dir) + "/ready";
    const std::string go = std::string(dir) + "/go";
    if (FILE* f = std::fopen(ready.c_str(), "w")) std::fclose(f);
    while (access(go.c_str(), F_OK) != 0) usleep(20 * 1000);
  }

  if (mode == "exit0") std::exit(0);
  if (mode == "exit1") std::exit(1);
  if (mode == "exit2") std::exit(2);
  if (mode == "abort") std::abort();
  if (mode == "wait") {
    for (;;) pause();
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 64;
}
