// Child processes: started from a whole description (ChildLaunch), then
// watched and ended by their owner.
//
// A child is forked on the calling thread. Its death signal, when it has
// one, follows that thread (PR_SET_PDEATHSIG): a child started from a
// thread that ends before it should have none, and go with its owner or
// its namespace instead.
#ifndef PROC_CHILD_H_
#define PROC_CHILD_H_

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace proc {

// A descriptor given to the child in place of one of ours: /dev/null.
inline constexpr int kDevNull = -2;

// A namespace a child joins before it executes: a descriptor of its
// /proc/PID/ns file and its type (CLONE_NEWUSER, CLONE_NEWNET, ...).
struct Namespace {
  int fd = -1;
  int type = 0;
};

struct ChildLaunch {
  // argv[0] is the path of the executable (no PATH lookup here).
  std::vector<std::string> argv;
  // The child's whole environment, "NAME=value" entries.
  std::vector<std::string> env;
  // The child's working directory; empty: ours.
  std::string cwd;
  // The child's descriptors: its number -> one of ours (or kDevNull). The
  // standard three not named here are /dev/null; no other descriptor of
  // ours reaches the child.
  std::map<int, int> fds;
  // A process group of its own: a terminal's keyboard signals and hang-up
  // aimed at ours do not reach it.
  bool own_process_group = true;
  // Sent to the child when the thread that started it ends (0: none).
  int death_signal = 0;
  // The child starts with default handling of every signal and an empty
  // signal mask, whatever this process set (exec keeps both otherwise).
  bool reset_signals = true;
  // Joined in this order before exec. With a PID namespace among them the
  // program runs inside it (forked once more in there, still a child of
  // this process), and dies with the namespace's init.
  std::vector<Namespace> namespaces;
  // How long the default ending waits after SIGTERM before SIGKILL.
  std::chrono::milliseconds term_grace = std::chrono::seconds(2);
};

// One started child. Its owner uses it from one thread at a time; the
// owner's ending may reap it from another thread meanwhile (every method
// holds the child's lock while it looks at the wait status).
class ChildProcess {
 public:
  // The ending used by Stop when none was set: SIGTERM, up to term_grace
  // for the child to exit, then SIGKILL.
  using Ending = std::function<void(ChildProcess&)>;

  // Forks and executes `launch`. Fails when the fork, a namespace or the
  // exec failed (the message names argv[0] and the reason).
  static base::Result<std::unique_ptr<ChildProcess>> Start(ChildLaunch launch);

  ~ChildProcess();  // Stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Its pid as this process sees it.
  pid_t pid() const { return pid_; }
  const ChildLaunch& launch() const { return launch_; }

  // Replaces the default ending: the owner's own way to stop the child
  // (say, closing its input first). It must leave the child reaped, or
  // Stop terminates it after.
  void SetEnding(Ending ending);

  // The wait status (as waitpid gives it) once the child has exited;
  // reaps it. Never blocks.
  std::optional<int> Poll();

  // Waits up to `timeout` for the child to exit, calling `idle` with the
  // milliseconds it may spend between checks (so the caller can drain the
  // child's output meanwhile); without `idle` it sleeps. The wait status,
  // or nullopt when the child still runs.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout,
                             const std::function<void(int max_ms)>& idle = nullptr);

  // Waits without bound until the child has exited and reaps it: for an
  // owner that has already made it end (its namespace killed, say).
  void Reap();

  // Sends `sig` unless the child has been reaped (its pid may be reused).
  void Signal(int sig);

  // SIGTERM, up to `grace` for it to exit, then SIGKILL and reap.
  void Terminate(std::chrono::milliseconds grace);

  // Ends the child with its ending and leaves it reaped. Idempotent.
  void Stop();

  // A text for an exited child: "exited with status N", "killed by signal
  // N", or "" while it runs.
  std::string DescribeExit();

 private:
  ChildProcess(ChildLaunch launch, pid_t pid) : launch_(std::move(launch)), pid_(pid) {}
  // waitpid with `options`, under the lock; the status once known.
  std::optional<int> Wait(int options);

  ChildLaunch launch_;
  pid_t pid_;
  std::mutex mu_;
  std::optional<int> status_;
  Ending ending_;
  bool stopped_ = false;
};

}  // namespace proc

#endif  // PROC_CHILD_H_
