// The browser side's boundary: where its processes run, and how they all
// end together. Two kinds: on a host, the private network's user, network
// and PID namespaces (netns.h), whose end is the kernel's ending of the PID
// namespace; in a container, the container's own namespaces, whose end is
// a kill of this process's tree of descendants (container.h).
#ifndef SANDBOX_BOUNDARY_H_
#define SANDBOX_BOUNDARY_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/status.h"
#include "proc/child.h"
#include "sandbox/container.h"
#include "sandbox/netns.h"

namespace sandbox {

class Boundary {
 public:
  virtual ~Boundary() = default;

  // Starts `launch` inside the boundary: it joins the boundary's
  // namespaces, if any, and ends with it. Thread-safe.
  virtual base::Result<std::unique_ptr<proc::ChildProcess>> Join(proc::ChildLaunch launch) = 0;

  // A new socket (socket(2)'s arguments; close-on-exec) in the boundary's
  // network: what it connects to is what the children listen on.
  // Thread-safe.
  virtual base::Result<int> Socket(int domain, int type, int protocol) = 0;

  // Whether the browsers' own sandboxes can work inside.
  virtual bool BrowserSandboxesPossible() const = 0;

  // Ends every process inside, at once. A child of this process that
  // `reap_owned(pid)` claims (returning true) is reaped by it (its owner's
  // reaping); the rest are reaped here. Once; from any thread, while no
  // Join runs.
  virtual void End(const std::function<bool(pid_t)>& reap_owned) = 0;
};

// Starts the boundary of the private network: `network`'s namespaces.
std::unique_ptr<Boundary> StartNamespaces(std::unique_ptr<PrivateNetwork> network);

// Starts the boundary of the container: this process's descendants from
// now on (ProcessTree::Adopt).
base::Result<std::unique_ptr<Boundary>> StartContainer();

}  // namespace sandbox

#endif  // SANDBOX_BOUNDARY_H_
