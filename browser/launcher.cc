#include "browser/launcher.h"

#include <functional>
#include <future>
#include <string>
#include <utility>

#include "base/phase.h"
#include "browser/connection.h"
#include "browser/driver_process.h"
#include "browser/launch_options.h"
#include "browser/playwright.h"
#include "browser/start_cache.h"
#include "proc/find.h"

#ifdef BROWSER_HAVE_WEBKITGTK
#include "browser/webkit.h"
#endif

namespace browser {

// The Firefox of a run that keeps its start-up caches: it runs on a profile
// of ours in the run directory, seeded from the cache.
struct KeptFirefox {
  FirefoxStartCache cache;
  std::string profile;
  std::string browser;  // its guid, once launched
};

namespace {

// Launches sent to the driver (ids) or running on a thread (webkit).
class DriverLaunches : public Launcher::Launches {
 public:
  DriverLaunches(std::shared_ptr<Connection> conn, std::vector<Engine> engines)
      : ids(engines.size(), 0),
        failed(engines.size()),
        webkit(engines.size()),
        conn_(std::move(conn)),
        engines_(std::move(engines)),
        taken_(engines_.size(), false) {}

  ~DriverLaunches() override {
    for (size_t i = 0; i < engines_.size(); ++i) {
      // Waits for each launch still under way and closes what it gave.
      if (!taken_[i]) (void)Take(i);
    }
  }

  base::Result<std::unique_ptr<Browser>> Take(size_t i) override {
    if (i >= engines_.size() || taken_[i]) {
      return base::Status::Error("no such launch under way");
    }
    taken_[i] = true;
    if (webkit[i].valid()) {
      base::Result<std::unique_ptr<Browser>> b = webkit[i].get();
      base::MarkPhase("webkit_up");
      return b;
    }
    if (ids[i] == 0) return failed[i];
    base::Result<json> r = conn_->Await(ids[i], kDefaultTimeoutMs);
    if (!r.ok() && engines_[i] == Engine::kFirefox && kept && kept->cache.seeded() &&
        !r.status.Is(base::Status::Kind::kTimeout) && !r.status.Is(base::Status::Kind::kClosed)) {
      // A Firefox that died at start on the kept caches starts once more
      // without them, and they go: the next run keeps new ones.
      kept->cache.Drop();
      kept = nullptr;
      base::Result<int> again = launch_cold_firefox();
      r = again.ok() ? conn_->Await(again.value, kDefaultTimeoutMs) : again.status;
    }
    base::MarkPhase((std::string(EngineName(engines_[i])) + "_up").c_str());
    if (!r.ok()) return r.status;
    const std::string browser = GuidOf(r.value["browser"]);
    if (engines_[i] == Engine::kFirefox && kept) kept->browser = browser;
    return PlaywrightBrowserOf(conn_, browser, engines_[i]);
  }

  std::vector<int> ids;               // a driver call under way; 0: none
  std::shared_ptr<KeptFirefox> kept;  // null: Firefox keeps nothing
  // Sends a launch of Firefox without the kept caches.
  std::function<base::Result<int>()> launch_cold_firefox;
  std::vector<base::Status> failed;   // why the call could not be sent
  std::vector<std::future<base::Result<std::unique_ptr<Browser>>>> webkit;

 private:
  std::shared_ptr<Connection> conn_;
  std::vector<Engine> engines_;
  std::vector<bool> taken_;
};

base::Result<std::unique_ptr<Browser>> LaunchWebKit(BrowserSide& side) {
#ifdef BROWSER_HAVE_WEBKITGTK
  return LaunchWebKitGTK(side);
#else
  (void)side;
  return base::Status::Error("webkit: this build has no WebKitGTK support");
#endif
}

}  // namespace

Launcher::Launcher(BrowserSide& side, std::unique_ptr<DriverProcess> driver,
                   std::shared_ptr<Connection> conn, json playwright)
    : side_(side),
      driver_(std::move(driver)),
      conn_(std::move(conn)),
      playwright_(std::move(playwright)) {}

Launcher::~Launcher() { driver_->Shutdown(); }

base::Result<std::unique_ptr<Launcher>> Launcher::Start(BrowserSide& side) {
  struct Started {
    std::unique_ptr<DriverProcess> driver;
    std::shared_ptr<Connection> conn;
    base::Result<json> playwright;
  };
  const auto start = [&side](bool cached) -> base::Result<Started> {
    base::Result<std::unique_ptr<DriverProcess>> driver = DriverProcess::Start(side, cached);
    if (!driver.ok()) return driver.status;
    auto conn = std::make_shared<Connection>(driver.value->transport());
    base::Result<json> pw = conn->Initialize();
    return Started{std::move(driver.value), std::move(conn), std::move(pw)};
  };
  const bool cached = side.cache_dir().has_value();
  base::Result<Started> s = start(cached);
  if (!s.ok()) return s.status;
  if (!s.value.playwright.ok() && cached && s.value.playwright.status.Is(base::Status::Kind::kClosed)) {
    // A driver that died at start on the code kept for it (damaged in a
    // way Node cannot tell) starts once more without it, and the code goes:
    // the next run compiles and keeps it again.
    s.value.driver->Shutdown();
    DropDriverCode(*side.cache_dir());
    s = start(false);
    if (!s.ok()) return s.status;
  }
  if (!s.value.playwright.ok()) {
    s.value.driver->Shutdown();
    const base::Status& why = s.value.playwright.status;
    return base::Status::Error("starting playwright driver: " + why.message(), why.kind());
  }
  base::MarkPhase("driver_ready");
  return std::unique_ptr<Launcher>(new Launcher(side, std::move(s.value.driver),
                                                std::move(s.value.conn),
                                                std::move(s.value.playwright.value)));
}

std::unique_ptr<Launcher::Launches> Launcher::StartLaunches(const std::vector<Engine>& engines) {
  auto l = std::make_unique<DriverLaunches>(conn_, engines);
  // Every driver launch goes out first so they run side by side; the
  // WebKitGTK start, ours, runs on a thread of its own beside them.
  for (size_t i = 0; i < engines.size(); ++i) {
    if (UsesWebKitGTK(engines[i])) {
      l->webkit[i] = std::async(std::launch::async, [this] { return LaunchWebKit(side_); });
      continue;
    }
    std::string method = "launch";
    json params = LaunchParams(engines[i], side_.settings());
    if (engines[i] == Engine::kFirefox) {
      l->kept = kept_ = SeedFirefox();
      l->launch_cold_firefox = [this, e = engines[i]] {
        return conn_->Send(TypeGuid(e), "launch", LaunchParams(e, side_.settings()),
                           kDefaultTimeoutMs);
      };
      if (kept_) {
        method = "launchPersistentContext";
        params["userDataDir"] = kept_->profile;
      }
    }
    base::Result<int> id = conn_->Send(TypeGuid(engines[i]), method, params, kDefaultTimeoutMs);
    if (id.ok()) {
      l->ids[i] = id.value;
    } else {
      l->failed[i] = id.status;
    }
  }
  return l;
}

std::vector<base::Result<std::unique_ptr<Browser>>> Launcher::LaunchAll(
    const std::vector<Engine>& engines) {
  std::unique_ptr<Launches> l = StartLaunches(engines);
  std::vector<base::Result<std::unique_ptr<Browser>>> out;
  for (size_t i = 0; i < engines.size(); ++i) out.push_back(l->Take(i));
  return out;
}

base::Result<std::unique_ptr<Browser>> Launcher::Launch(Engine e) {
  auto all = LaunchAll({e});
  return std::move(all[0]);
}

void Launcher::KeepStartCaches(double timeout_ms) {
  if (!kept_ || kept_->browser.empty() || !kept_->cache.WantsKeeping(kept_->profile)) return;
  // Firefox writes its caches as it shuts down.
  if (!conn_->Call(kept_->browser, "close", json::object(), timeout_ms).ok()) return;
  // A cache that cannot be kept costs the next run its warm start only.
  (void)kept_->cache.Keep(kept_->profile);
}

std::shared_ptr<KeptFirefox> Launcher::SeedFirefox() {
  if (!side_.cache_dir()) return nullptr;
  auto k = std::make_shared<KeptFirefox>(KeptFirefox{
      FirefoxStartCache(*side_.cache_dir()), side_.run_directory().path() + "/firefox-profile", ""});
  if (!k->cache.Seed(k->profile).ok()) return nullptr;
  return k;
}

std::string Launcher::TypeGuid(Engine e) const {
  return GuidOf(playwright_.value(EngineName(e), json()));
}

bool Launcher::UsesWebKitGTK(Engine e) const {
  if (e != Engine::kWebKit) return false;
  std::shared_ptr<RemoteObject> t = conn_->Find(TypeGuid(e));
  return !t || !proc::IsExecutableFile(t->initializer.value("executablePath", ""));
}

}  // namespace browser
