// Run control: the browser set every run launches, and the task runner
// with its one retry on the second browser.
#include "helpers/run.h"

#include <mutex>
#include <optional>
#include <string>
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

constexpr char kDriverFailed[] = "could not start automation driver";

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

base::Result<std::unique_ptr<browser::Launcher>> StartLauncher(const base::Logger& log,
                                                               browser::BrowserSide& side) {
  base::Result<std::unique_ptr<browser::Launcher>> launcher = browser::Launcher::Start(side);
  if (!launcher.ok()) {
    log.Error(kDriverFailed, {{"error", launcher.status}});
    return Fatal(launcher.status);
  }
  return launcher;
}

}  // namespace

// Firefox and WebKit, launching while the first read runs on Chromium.
class BrowserSet::Rest {
 public:
  // The browser behind a handle given out before it ran; null until `up`
  // opened well.
  browser::Browser* Get(size_t i) const { return i == kFirefox ? firefox_.get() : webkit_.get(); }

  // Takes the launches, then releases or drops the held lines and opens
  // `up`: on a thread of its own, so that a failed launch is known at once.
  void Finish(std::unique_ptr<browser::Launcher::Launches> launches, base::LineHold& hold,
              const base::Logger& direct, base::Latch& up) {
    std::vector<base::Result<std::unique_ptr<browser::Browser>>> launched(kLaunchOrder.size());
    for (size_t i : {kFirefox, kWebKit}) launched[i] = launches->Take(i);
    launched[kChromium] = std::unique_ptr<browser::Browser>();  // taken already, and up
    bool failed = false;
    for (const auto& b : launched) failed = failed || !b.ok();
    if (failed) hold.Drop();
    base::Status result = FirstFailure(direct, launched);
    if (result.ok()) {
      firefox_ = std::move(launched[kFirefox].value);
      webkit_ = std::move(launched[kWebKit].value);
      hold.Release();
    }
    up.Open(std::move(result));
  }

  ~Rest() {
    if (thread_.joinable()) thread_.join();
  }

  std::thread thread_;

 private:
  std::unique_ptr<browser::Browser> firefox_, webkit_;
};

namespace {

// A handle on a browser still launching: a page waits for the whole set.
class PendingBrowser : public browser::Browser {
 public:
  PendingBrowser(std::shared_ptr<BrowserSet::Rest> rest, std::shared_ptr<base::Latch> up,
                 size_t index, browser::Engine engine)
      : rest_(std::move(rest)), up_(std::move(up)), index_(index), engine_(engine) {}

  browser::Engine engine() const override { return engine_; }

  base::Result<std::unique_ptr<browser::Page>> NewPage(
      const browser::PageOptions& options) override {
    if (base::Status s = up_->Wait(); !s.ok()) return s;
    return rest_->Get(index_)->NewPage(options);
  }

 private:
  std::shared_ptr<BrowserSet::Rest> rest_;
  std::shared_ptr<base::Latch> up_;
  size_t index_;
  browser::Engine engine_;
};

}  // namespace

base::Result<std::unique_ptr<browser::BrowserSide>> MakeBrowserSide(const base::Logger& log,
                                                                   browser::Settings settings) {
  base::Result<std::unique_ptr<browser::BrowserSide>> side =
      browser::BrowserSide::Make(std::move(settings));
  if (!side.ok()) {
    log.Error(kDriverFailed, {{"error", side.status}});
    return Fatal(side.status);
  }
  return side;
}

base::Result<BrowserSet> CreateBrowser(const base::Logger& log, browser::BrowserSide& side) {
  base::Result<std::unique_ptr<browser::Launcher>> launcher = StartLauncher(log, side);
  if (!launcher.ok()) return launcher.status;
  // Launched together; failures are reported in this order.
  std::vector<base::Result<std::unique_ptr<browser::Browser>>> launched =
      launcher.value->LaunchAll(kLaunchOrder);
  if (base::Status s = FirstFailure(log, launched); !s.ok()) return s;
  BrowserSet set;
  set.launcher = std::move(launcher.value);
  set.firefox = std::move(launched[kFirefox].value);
  set.chrome = std::move(launched[kChromium].value);
  set.webkit = std::move(launched[kWebKit].value);
  set.up->Open(base::Status());
  return set;
}

base::Result<BrowserSet> CreateBrowser(const base::Logger& log, base::LineHold& hold,
                                       browser::BrowserSide& side) {
  base::Result<std::unique_ptr<browser::Launcher>> launcher = StartLauncher(log, side);
  if (!launcher.ok()) return launcher.status;
  std::unique_ptr<browser::Launcher::Launches> launches =
      launcher.value->StartLaunches(kLaunchOrder);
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
  set.launcher = std::move(launcher.value);
  set.rest = std::make_shared<BrowserSet::Rest>();
  set.chrome = std::move(chrome.value);
  set.firefox =
      std::make_unique<PendingBrowser>(set.rest, set.up, kFirefox, browser::Engine::kFirefox);
  set.webkit = std::make_unique<PendingBrowser>(set.rest, set.up, kWebKit, browser::Engine::kWebKit);
  set.rest->thread_ = std::thread(
      [rest = set.rest.get(), launches = std::move(launches), &hold, direct = hold.direct(),
       up = set.up]() mutable { rest->Finish(std::move(launches), hold, direct, *up); });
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
