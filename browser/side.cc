#include "browser/side.h"

#include <sys/socket.h>
#include <unistd.h>

#include "base/json.h"
#include "base/log.h"
#include "base/phase.h"
#include "sandbox/local_net.h"
#include "browser/start_cache.h"
#include "proc/find.h"

namespace browser {

namespace {

// What the browsers are told when their sandboxes cannot work: Firefox's
// processes and WebKit's web processes then run without theirs (Chromium's
// is a launch parameter).
proc::EnvChanges SandboxesOffEnvironment() {
  proc::EnvChanges env;
  for (const char* name : {"MOZ_DISABLE_CONTENT_SANDBOX", "MOZ_DISABLE_GMP_SANDBOX",
                           "MOZ_DISABLE_RDD_SANDBOX", "MOZ_DISABLE_SOCKET_PROCESS_SANDBOX",
                           "MOZ_DISABLE_UTILITY_SANDBOX",
                           "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"}) {
    env.emplace(name, "1");
  }
  return env;
}

// The boundary of the side's processes: the private network's namespaces.
base::Result<std::unique_ptr<sandbox::Boundary>> StartPrivateNetwork(BrowserSide& side) {
  base::Result<std::string> pasta = side.Find("pasta");
  if (!pasta.ok()) {
    return base::Status::Error("private network: " + pasta.status.message() + " (install passt)");
  }
  const std::vector<sandbox::Endpoint> host = sandbox::HostAddresses();
  base::Result<std::unique_ptr<sandbox::PrivateNetwork>> net = sandbox::PrivateNetwork::Make(
      {pasta.value, side.ChildEnvironment(), host,
       sandbox::LocalEndpoints(side.settings().page_addresses, host)});
  if (!net.ok()) return net.status;
  return sandbox::StartNamespaces(std::move(net.value));
}

}  // namespace

base::Result<std::unique_ptr<BrowserSide>> BrowserSide::Make(Settings settings) {
  const base::Result<Isolation> isolation = settings.isolation;
  if (!isolation.ok()) return isolation.status;
  std::unique_ptr<BrowserSide> side(new BrowserSide(std::move(settings)));
  base::Result<std::unique_ptr<sandbox::RunDirectory>> dir =
      sandbox::RunDirectory::Make(side->settings_.temp_dir);
  if (!dir.ok()) return dir.status;
  side->run_dir_ = std::move(dir.value);
  base::Result<std::unique_ptr<sandbox::Boundary>> boundary =
      isolation.value == Isolation::kNamespaces ? StartPrivateNetwork(*side)
                                                : sandbox::StartContainer();
  if (!boundary.ok()) return boundary.status;
  side->boundary_ = std::move(boundary.value);
  if (!side->boundary_->BrowserSandboxesPossible()) {
    side->settings_.browser_sandboxes = false;
    side->sandbox_env_ = SandboxesOffEnvironment();
    base::WriteOut(STDERR_FILENO,
                   "warning: BROWSER_ISOLATION=container: this container refuses user "
                   "namespaces or chroot in them, so the browsers run without their own "
                   "sandboxes\n");
  }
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
  // Applied from the inside out: the run directory's variables, then the sandbox switches, then
  // the caller's changes on top.
  return proc::ChangeEnvironment(
      proc::ChangeEnvironment(run_dir_->ChildEnvironment(settings_.environment), sandbox_env_),
      changes);
}

base::Result<int> BrowserSide::Socket(int domain, int type, int protocol) {
  return boundary_->Socket(domain, type, protocol);
}

base::Result<int> BrowserSide::FreePort() {
  // The probe comes from Socket, so the port is looked for in the network the children will use; a
  // port free on this machine says nothing about the private one.
  base::Result<int> made = Socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
  if (!made.ok()) return made.status;
  return sandbox::BoundLoopbackPort(base::UniqueFd(made.value));
}

base::Result<std::string> BrowserSide::Find(const std::string& name) const {
  return proc::FindExecutable(name, settings_.search_path);
}

base::Result<std::shared_ptr<proc::ChildProcess>> BrowserSide::Start(proc::ChildLaunch launch) {
  std::lock_guard<std::mutex> l(mu_);
  if (ended_) return base::Status::Error("the browser side has ended", base::Status::Kind::kClosed);
  base::Result<std::unique_ptr<proc::ChildProcess>> child = boundary_->Join(std::move(launch));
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
  if (boundary_) {
    boundary_->End([this](pid_t pid) {
      for (const std::weak_ptr<proc::ChildProcess>& c : children_) {
        std::shared_ptr<proc::ChildProcess> child = c.lock();
        if (child && child->pid() == pid) {
          child->Reap();
          return true;
        }
      }
      return false;
    });
  }
  base::MarkPhase("exit_children_done");
  if (run_dir_) run_dir_->Remove();
  base::MarkPhase("exit_removed");
}

}  // namespace browser
