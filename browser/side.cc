#include "browser/side.h"

#include <unistd.h>

#include "base/json.h"
#include "base/log.h"
#include "base/phase.h"
#include "sandbox/local_net.h"
#include "browser/start_cache.h"
#include "proc/find.h"

namespace browser {

base::Result<std::unique_ptr<BrowserSide>> BrowserSide::Make(Settings settings) {
  std::unique_ptr<BrowserSide> side(new BrowserSide(std::move(settings)));
  base::Result<std::unique_ptr<sandbox::RunDirectory>> dir = sandbox::RunDirectory::Make(side->settings_.temp_dir);
  if (!dir.ok()) return dir.status;
  side->run_dir_ = std::move(dir.value);
  base::Result<std::string> pasta = side->Find("pasta");
  if (!pasta.ok()) {
    return base::Status::Error("private network: " + pasta.status.message() + " (install passt)");
  }
  const std::vector<sandbox::Endpoint> host = sandbox::HostAddresses();
  base::Result<std::unique_ptr<sandbox::PrivateNetwork>> net = sandbox::PrivateNetwork::Make(
      {pasta.value, side->ChildEnvironment(), host,
       sandbox::LocalEndpoints(side->settings_.page_addresses, host)});
  if (!net.ok()) return net.status;
  side->network_ = std::move(net.value);
  if (const std::string& dir = side->settings_.cache_dir; !dir.empty()) {
    base::Result<std::string> checked = UsableCacheDirectory(dir);
    if (checked.ok()) {
      side->cache_dir_ = checked.value;
    } else {
      base::WriteOut(STDERR_FILENO, "warning: BROWSER_CACHE " + base::Quote(dir) +
                                        " not used: " + checked.status.message() + "\n");
    }
  }
  return side;
}

BrowserSide::~BrowserSide() { End(); }

std::vector<std::string> BrowserSide::ChildEnvironment(const proc::EnvChanges& changes) const {
  return proc::ChangeEnvironment(run_dir_->ChildEnvironment(settings_.environment), changes);
}

base::Result<std::string> BrowserSide::Find(const std::string& name) const {
  return proc::FindExecutable(name, settings_.search_path);
}

base::Result<std::shared_ptr<proc::ChildProcess>> BrowserSide::Start(proc::ChildLaunch launch) {
  std::lock_guard<std::mutex> l(mu_);
  if (ended_) return base::Status::Error("the browser side has ended", base::Status::Kind::kClosed);
  launch.namespaces = network_->namespaces();
  base::Result<std::unique_ptr<proc::ChildProcess>> child = proc::ChildProcess::Start(launch);
  if (!child.ok()) return child.status;
  std::shared_ptr<proc::ChildProcess> shared = std::move(child.value);
  children_.push_back(shared);
  return shared;
}

void BrowserSide::End() {
  std::lock_guard<std::mutex> l(mu_);
  if (ended_) return;
  ended_ = true;
  base::MarkPhase("exit_path");
  if (network_) {
    network_->Kill();
    // Our children in there are zombies the namespace waits for.
    for (const std::weak_ptr<proc::ChildProcess>& c : children_) {
      if (std::shared_ptr<proc::ChildProcess> child = c.lock()) child->Reap();
    }
    network_->Close();
  }
  base::MarkPhase("exit_children_done");
  if (run_dir_) run_dir_->Remove();
  base::MarkPhase("exit_removed");
}

}  // namespace browser
