// Run control: the browser set every run launches, and the task runner
// with its one retry on the second browser.
#include "helpers/run.h"

#include <mutex>
#include <string>
#include <optional>
#include <utility>
#include <vector>

namespace helpers {

namespace {

base::Status Fatal(const base::Status& cause) {
  return base::Status::Error(cause.message(), base::Status::Kind::kFatal);
}

// The kinds after which nothing more may happen in the run.
bool EndsRun(const base::Status& s) {
  return s.Is(base::Status::Kind::kFatal) || s.Is(base::Status::Kind::kAbort);
}

// The order failed launches are reported in.
const std::vector<browser::Engine> kLaunchOrder = {
    browser::Engine::kFirefox, browser::Engine::kChromium, browser::Engine::kWebKit};
constexpr size_t kFirefox = 0, kChromium = 1, kWebKit = 2;

// The first failure in launch order (`launched` is in kLaunchOrder), logged
// as the run's end with the engine's name before its error; ok when every
// launch gave a browser.
base::Status FirstFailure(
    const base::Logger& log,
    const std::vector<base::Result<std::unique_ptr<browser::Browser>>>& launched) {
  for (size_t i = 0; i < launched.size(); ++i) {
    if (!launched[i].ok()) {
      const base::Status named = base::Status::Error(
          std::string(browser::EngineName(kLaunchOrder[i])) + ": " +
              launched[i].status.message(),
          launched[i].status.kind());
      log.Error("could not start browser", {{"error", named}});
      return Fatal(named);
    }
  }
  return base::Status();
}

base::Result<std::unique_ptr<browser::Driver>> StartDriver(const base::Logger& log) {
  base::Result<std::unique_ptr<browser::Driver>> driver = browser::Driver::Start(true);
  if (!driver.ok()) {
    log.Error("could not start automation driver", {{"error", driver.status}});
    return Fatal(driver.status);
  }
  return driver;
}

}  // namespace

class BrowserSet::Rest {
 public:
  Rest(std::unique_ptr<browser::Driver::Launches> launches, base::LineHold& hold,
       base::Logger direct)
      : launches_(std::move(launches)), hold_(hold), direct_(std::move(direct)) {}

  base::Status AllUp() {
    std::lock_guard<std::mutex> lock(mu_);
    if (result_) return *result_;
    std::vector<base::Result<std::unique_ptr<browser::Browser>>> launched(kLaunchOrder.size());
    for (size_t i : {kFirefox, kWebKit}) launched[i] = launches_->Take(i);
    launched[kChromium] = std::unique_ptr<browser::Browser>();  // taken already, and up
    bool failed = false;
    for (const auto& b : launched) failed = failed || !b.ok();
    if (failed) hold_.Drop();
    result_ = FirstFailure(direct_, launched);
    if (result_->ok()) {
      firefox_ = std::move(launched[kFirefox].value);
      webkit_ = std::move(launched[kWebKit].value);
      hold_.Release();
    }
    return *result_;
  }

  // The browser behind a handle given out before it ran.
  browser::Browser* Get(size_t i) {
    return i == kFirefox ? firefox_.get() : webkit_.get();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<browser::Driver::Launches> launches_;
  base::LineHold& hold_;
  const base::Logger direct_;
  std::optional<base::Status> result_;
  std::unique_ptr<browser::Browser> firefox_, webkit_;
};

namespace {

// A handle on a browser still launching: a page waits for the whole set.
class PendingBrowser : public browser::Browser {
 public:
  PendingBrowser(std::shared_ptr<BrowserSet::Rest> rest, size_t index, browser::Engine engine)
      : rest_(std::move(rest)), index_(index), engine_(engine) {}

  browser::Engine engine() const override { return engine_; }

  base::Result<std::unique_ptr<browser::Page>> NewPage(
      const browser::PageOptions& options) override {
    if (base::Status s = rest_->AllUp(); !s.ok()) return s;
    return rest_->Get(index_)->NewPage(options);
  }

 private:
  std::shared_ptr<BrowserSet::Rest> rest_;
  size_t index_;
  browser::Engine engine_;
};

}  // namespace

base::Status BrowserSet::AllUp() { return rest ? rest->AllUp() : base::Status(); }

base::Result<BrowserSet> CreateBrowser(const base::Logger& log) {
  base::Result<std::unique_ptr<browser::Driver>> driver = StartDriver(log);
  if (!driver.ok()) return driver.status;
  // Launched together; failures are reported in this order.
  std::vector<base::Result<std::unique_ptr<browser::Browser>>> launched =
      driver.value->LaunchAll(kLaunchOrder);
  if (base::Status s = FirstFailure(log, launched); !s.ok()) return s;
  BrowserSet set;
  set.driver = std::move(driver.value);
  set.firefox = std::move(launched[kFirefox].value);
  set.chrome = std::move(launched[kChromium].value);
  set.webkit = std::move(launched[kWebKit].value);
  return set;
}

base::Result<BrowserSet> CreateBrowser(const base::Logger& log, base::LineHold& hold) {
  base::Result<std::unique_ptr<browser::Driver>> driver = StartDriver(log);
  if (!driver.ok()) return driver.status;
  std::unique_ptr<browser::Driver::Launches> launches =
      driver.value->StartLaunches(kLaunchOrder);
  base::Result<std::unique_ptr<browser::Browser>> chrome = launches->Take(kChromium);
  if (!chrome.ok()) {
    // Reported as a launch of them all would: the first failure in order.
    std::vector<base::Result<std::unique_ptr<browser::Browser>>> launched(kLaunchOrder.size());
    launched[kFirefox] = launches->Take(kFirefox);
    launched[kChromium] = chrome.status;
    launched[kWebKit] = launches->Take(kWebKit);
    return FirstFailure(log, launched);
  }
  hold.Hold();
  BrowserSet set;
  set.driver = std::move(driver.value);
  set.rest = std::make_shared<BrowserSet::Rest>(std::move(launches), hold, hold.direct());
  set.chrome = std::move(chrome.value);
  set.firefox = std::make_unique<PendingBrowser>(set.rest, kFirefox, browser::Engine::kFirefox);
  set.webkit = std::make_unique<PendingBrowser>(set.rest, kWebKit, browser::Engine::kWebKit);
  return set;
}

base::Status ExecTask(const base::Context& ctx, db::DB* dbi,
                      const std::vector<browser::Browser*>& browser,
                      const base::Logger& log,
                      std::map<std::string, int>& errCounter,
                      const std::string& parserName,
                      const ParserEntry& parserExecution) {
  base::Status err = parserExecution(ctx, dbi, *browser[0], log);
  if (EndsRun(err)) return err;
  if (!err.ok()) {
    errCounter[parserName]++;
    log.Error(err.message(), {{"parser", parserName}});
    err = parserExecution(ctx, dbi, *browser[1], log);
    if (EndsRun(err)) return err;
    if (!err.ok()) errCounter[parserName]++;
  }
  const auto it = errCounter.find(parserName);
  log.Info("executed", {{"parser", parserName},
                        {"errors", it == errCounter.end() ? 0 : it->second}});
  return err;
}

}  // namespace helpers
