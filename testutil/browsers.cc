/*
 * Brings up a browser side, a driver and one browser per engine, in that order because each is
 * built on the one before, and turns a failed result into an exception naming the stage or engine.
 */
#include "testutil/browsers.h"

#include <stdexcept>
#include <string>

#include "proc/environment.h"

namespace testutil {

std::unique_ptr<browser::BrowserSide> MakeBrowserSide(std::vector<std::string> pages,
                                                      bool verbose) {
  browser::Settings settings = browser::Settings::FromEnvironment(proc::CurrentEnvironment());
  settings.verbose = verbose;
  settings.page_addresses = std::move(pages);
  base::Result<std::unique_ptr<browser::BrowserSide>> side =
      browser::BrowserSide::Make(std::move(settings));
  if (!side.ok()) throw std::runtime_error("browser side: " + side.status.message());
  return std::move(side.value);
}

Browsers::Browsers(const std::vector<browser::Engine>& engines, std::vector<std::string> pages,
                   bool verbose)
    : side_(MakeBrowserSide(std::move(pages), verbose)) {
  base::Result<std::unique_ptr<browser::Launcher>> l = browser::Launcher::Start(*side_);
  if (!l.ok()) throw std::runtime_error("driver: " + l.status.message());
  launcher_ = std::move(l.value);
  std::vector<base::Result<std::unique_ptr<browser::Browser>>> launched =
      launcher_->LaunchAll(engines);
  // launched is in the order of engines, so index i pairs the two; the first failure throws.
  for (size_t i = 0; i < engines.size(); ++i) {
    if (!launched[i].ok()) {
      throw std::runtime_error(std::string(browser::EngineName(engines[i])) + ": " +
                               launched[i].status.message());
    }
    browsers_[engines[i]] = std::move(launched[i].value);
  }
}

Browsers::~Browsers() {
  // A constructor that throws skips this body; the members then go in reverse order of
  // declaration, which gives the same sequence.
  browsers_.clear();
  launcher_.reset();
  side_.reset();
}

}  // namespace testutil
