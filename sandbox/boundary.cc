#include "sandbox/boundary.h"

#include <sys/socket.h>

#include <utility>

namespace sandbox {
namespace {

class Namespaces : public Boundary {
 public:
  explicit Namespaces(std::unique_ptr<PrivateNetwork> network) : network_(std::move(network)) {}

  base::Result<std::unique_ptr<proc::ChildProcess>> Join(proc::ChildLaunch launch) override {
    launch.namespaces = network_->namespaces();
    base::Result<std::unique_ptr<proc::ChildProcess>> child =
        proc::ChildProcess::Start(std::move(launch));
    if (child.ok()) {
      std::lock_guard<std::mutex> l(mu_);
      joined_.push_back(child.value->pid());
    }
    return child;
  }

  base::Result<int> Socket(int domain, int type, int protocol) override {
    return network_->Socket(domain, type, protocol);
  }

  bool BrowserSandboxesPossible() const override { return true; }

  void End(const std::function<bool(pid_t)>& reap_owned) override {
    network_->Kill();
    // Our children in there are zombies the namespace waits for; one whose
    // owner is gone was reaped by it.
    std::vector<pid_t> joined;
    {
      std::lock_guard<std::mutex> l(mu_);
      joined.swap(joined_);
    }
    for (pid_t pid : joined) (void)reap_owned(pid);
    network_->Close();
  }

 private:
  std::unique_ptr<PrivateNetwork> network_;
  std::mutex mu_;
  std::vector<pid_t> joined_;
};

class Container : public Boundary {
 public:
  explicit Container(std::unique_ptr<ProcessTree> tree)
      : tree_(std::move(tree)), sandboxes_(sandbox::BrowserSandboxesPossible()) {}

  base::Result<std::unique_ptr<proc::ChildProcess>> Join(proc::ChildLaunch launch) override {
    return proc::ChildProcess::Start(std::move(launch));
  }

  base::Result<int> Socket(int domain, int type, int protocol) override {
    const int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return base::ErrnoError("socket");
    return fd;
  }

  bool BrowserSandboxesPossible() const override { return sandboxes_; }

  void End(const std::function<bool(pid_t)>& reap_owned) override { tree_->KillAll(reap_owned); }

 private:
  std::unique_ptr<ProcessTree> tree_;
  const bool sandboxes_;  // tried once, at the start
};

}  // namespace

std::unique_ptr<Boundary> StartNamespaces(std::unique_ptr<PrivateNetwork> network) {
  return std::make_unique<Namespaces>(std::move(network));
}

base::Result<std::unique_ptr<Boundary>> StartContainer() {
  base::Result<std::unique_ptr<ProcessTree>> tree = ProcessTree::Adopt();
  if (!tree.ok()) return tree.status;
  return std::unique_ptr<Boundary>(std::make_unique<Container>(std::move(tree.value)));
}

}  // namespace sandbox
