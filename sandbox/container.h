// The browser side in a container, where the container's own namespaces are
// the boundary: its processes are plain descendants of the crawler, in the
// container's user, network and PID namespaces. What a private PID
// namespace does on a host (every browser process ends with one kill) is
// done here by walking the crawler's process tree.
#ifndef SANDBOX_CONTAINER_H_
#define SANDBOX_CONTAINER_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"

namespace sandbox {

class ProcessTree {
 public:
  // Makes this process the subreaper of its descendants, so that what a
  // browser leaves behind when its parent dies comes back to this process
  // (not to the container's init) and is still found. The children this
  // process has now are not the tree's: they and theirs are spared.
  static base::Result<std::unique_ptr<ProcessTree>> Adopt();

  ~ProcessTree();  // gives the subreaper setting back
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // The descendants of this process, the spared ones and theirs left out,
  // zombies included.
  std::set<pid_t> Members() const;

  // SIGKILLs every member until none is left. A member that is a child of
  // this process is reaped by `reap_owned(pid)` when that returns true
  // (its owner's reaping), else here.
  void KillAll(const std::function<bool(pid_t)>& reap_owned);

 private:
  ProcessTree(std::set<pid_t> spared, int was_subreaper)
      : spared_(std::move(spared)), was_subreaper_(was_subreaper) {}

  const std::set<pid_t> spared_;
  const int was_subreaper_;
};

// Whether the browsers' own sandboxes can work here: a process of ours may
// make a user namespace and chroot in it, as Chromium's and Firefox's
// sandboxes do (WebKit's needs as much and more). A container runtime's
// default seccomp profile refuses user namespaces (Docker's), or chroot to
// a container without CAP_SYS_CHROOT even inside one (podman's and
// Docker's, so under --cap-drop ALL).
bool BrowserSandboxesPossible();

// Whether the container is the browser side's boundary here: a container
// runtime marked this system as a container (/run/.containerenv,
// /.dockerenv, /run/systemd/container, or the variables `container` or
// KUBERNETES_SERVICE_HOST in `env`), and this process heads the
// container's processes, so that they all end when it is killed: it is
// PID 1 of its PID namespace, or the child of a small init there
// (catatonit, tini, docker-init) that exits with it. The error is one
// line saying why not and what to set instead.
base::Status CheckInContainer(const std::vector<std::string>& env);

}  // namespace sandbox

#endif  // SANDBOX_CONTAINER_H_
