// Run control: the browser set every run launches, and the task runner
// with its one retry on the second browser.
#include "helpers/run.h"

#include <utility>

namespace helpers {

namespace {

base::Status Fatal(const base::Status& cause) {
  return base::Status::Error(cause.message(), base::Status::Kind::kFatal);
}

// The kinds after which nothing more may happen in the run.
bool EndsRun(const base::Status& s) {
  return s.Is(base::Status::Kind::kFatal);
}

}  // namespace

base::Result<BrowserSet> CreateBrowser(const base::Logger& log) {
  base::Result<std::unique_ptr<browser::Driver>> driver =
      browser::Driver::Start(true);
  if (!driver.ok()) {
    log.Error("could not start automation driver", {{"error", driver.status}});
    return Fatal(driver.status);
  }
  // Launched together; failures are reported in this order.
  std::vector<base::Result<std::unique_ptr<browser::Browser>>> launched =
      driver.value->LaunchAll({browser::Engine::kFirefox,
                               browser::Engine::kChromium,
                               browser::Engine::kWebKit});
  for (const auto& b : launched) {
    if (!b.ok()) {
      log.Error("could not start browser", {{"error", b.status}});
      return Fatal(b.status);
    }
  }
  BrowserSet set;
  set.driver = std::move(driver.value);
  set.firefox = std::move(launched[0].value);
  set.chrome = std::move(launched[1].value);
  set.webkit = std::move(launched[2].value);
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
