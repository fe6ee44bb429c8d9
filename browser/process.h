// Child processes, the one way they are started and ended: the Playwright
// driver, the WebKit side (X server, WebDriver servers) and the services
// tests run (nats-server, the crawler itself).
//
// A child is described by a ChildLaunch, built in full by the caller; every
// fork happens on one internal thread that lives as long as the process,
// because a child's death signal follows the thread that forked it. Every
// started child is in one registry. On a normal exit (return from main or
// std::exit) a hook ends the registered children stage by stage, in the
// order of ExitStage, and then whatever orphaned descendants came back to
// this process (see AdoptOrphans). A child that is still running when this
// process dies otherwise gets its death signal.
//
// Also here: finding executables, free loopback ports, and the one reader of
// the process table (/proc).
#ifndef BROWSER_PROCESS_H_
#define BROWSER_PROCESS_H_

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace browser {

// ---- Executables and ports ----

// True when `path` is a regular file this process may execute.
bool IsExecutableFile(const std::string& path);

// `name` itself when it holds a slash and is an executable file, else the
// first executable file called `name` in the directories of PATH (an empty
// entry is the working directory; an empty or unset PATH is
// /usr/local/bin:/usr/bin:/bin). Directories never match. Fails with a
// message naming `name`.
base::Result<std::string> FindExecutable(const std::string& name);

// A TCP port on 127.0.0.1 that was free when asked. Another process may take
// it before the caller binds it.
base::Result<int> FreePort();

// ---- Environments ----

// Changes to an environment: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// This process's environment, as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// `env` with `changes` applied; the changed variables come last.
std::vector<std::string> ChangeEnvironment(const std::vector<std::string>& env,
                                           const EnvChanges& changes);

// ---- The process table ----

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';  // 'Z' for a zombie
  // The start time (clock ticks since boot): a pid with another start time
  // is another process.
  unsigned long long start_time = 0;
  std::string cmdline;  // arguments joined by single blanks
};

// The process `pid`, or nullopt when there is none.
std::optional<ProcessInfo> ReadProcess(pid_t pid);

// What can be read of the file at `path`: a /proc file of a process that
// ends meanwhile gives what was read before (a stream would throw); empty
// when it cannot be opened.
std::string ReadProcFile(const std::string& path);

// The first line a child writes to the pipe `fd` (how a child says it is
// ready), without its line break. kTimeout when none comes within
// `timeout`, kClosed when the pipe ends before a whole line.
base::Result<std::string> ReadReadyLine(int fd, std::chrono::milliseconds timeout);

// The whole of what was written to the file `fd` (a child's log in a
// memory file), read from its start.
std::string ReadWritten(int fd);

// Every process this process can see, in no particular order. Without
// `with_cmdline` the command lines stay empty and the table comes quicker.
std::vector<ProcessInfo> ListProcesses(bool with_cmdline = true);

// The descendants of `root` in `table` (children first, then theirs).
std::vector<ProcessInfo> Descendants(pid_t root,
                                     const std::vector<ProcessInfo>& table);
inline std::vector<ProcessInfo> Descendants(pid_t root) {
  return Descendants(root, ListProcesses());
}

// True while the process `p` describes still runs: same pid, same start
// time, not a zombie.
bool StillRunning(const ProcessInfo& p);

// The environment of process `pid` holds exactly the entry `entry`
// ("NAME=value"). False when it cannot be read.
bool HasEnvironmentEntry(pid_t pid, const std::string& entry);

// ---- Children ----

// When the exit path ends a child. The children of one stage are ended
// together; the first two stages end side by side (the second's endings
// run while the first's SIGTERMs take effect), the others after them, in
// this order.
enum class ExitStage {
  // WebDriver servers and the X display they use: they end on SIGTERM, and
  // the browsers on that display go with it.
  kWebDriver,
  // Playwright's drivers: each is killed with all it started (its own
  // ending), or closes its browsers first when it gets SIGTERM.
  kPlaywrightDriver,
  // Anything else (the services and subjects of tests).
  kOther,
  // The browser side's link to the network (pasta): killed at once when the
  // exit path begins, since nothing needs it to end, and reaped last; its
  // exit (the kernel tearing its device down) overlaps the other stages.
  kNetwork,
};

// A descriptor given to the child in place of one of ours: /dev/null.
inline constexpr int kDevNull = -2;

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
  // Sent to the child when this process dies (0: none).
  int death_signal = SIGTERM;
  // The child starts with default handling of every signal and an empty
  // signal mask, whatever this process set (exec keeps both otherwise).
  bool reset_signals = true;
  // A browser-side child: it joins the browser side's private network
  // (netns.h) before exec. Start fails when that network cannot be made.
  bool private_network = false;
  ExitStage exit_stage = ExitStage::kOther;
  // How long the default ending waits after SIGTERM before SIGKILL.
  std::chrono::milliseconds term_grace = std::chrono::seconds(2);
};

// One started child. Thread-compatible: one owner uses it at a time (the
// exit path may end it from the exiting thread).
class ChildProcess {
 public:
  // The ending used by Stop when none was set: SIGTERM, up to term_grace
  // for the child to exit, then SIGKILL.
  using Ending = std::function<void(ChildProcess&)>;

  // Forks and executes `launch`, on the forking thread. Fails when the fork
  // or the exec failed (the message names argv[0] and the reason).
  static base::Result<std::unique_ptr<ChildProcess>> Start(ChildLaunch launch);

  ~ChildProcess();  // Stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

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
  std::optional<int> WaitFor(
      std::chrono::milliseconds timeout,
      const std::function<void(int max_ms)>& idle = nullptr);

  // Sends `sig` unless the child has been reaped (its pid may be reused).
  void Signal(int sig);

  // SIGTERM, up to `grace` for it to exit, then SIGKILL and reap.
  void Terminate(std::chrono::milliseconds grace);

  // Ends the child with its ending, leaves it reaped and out of the
  // registry. Idempotent.
  void Stop();

  // A text for an exited child: "exited with status N", "killed by signal
  // N", or "" while it runs.
  std::string DescribeExit();

 private:
  ChildProcess(ChildLaunch launch, pid_t pid)
      : launch_(std::move(launch)), pid_(pid) {}
  friend struct ChildRegistry;

  ChildLaunch launch_;
  pid_t pid_;
  std::optional<int> status_;
  Ending ending_;
  bool stopped_ = false;
};

// From now on, descendants orphaned by a child's death come to this process
// rather than to init (PR_SET_CHILD_SUBREAPER), and the exit path ends them
// (SIGTERM to them and their groups, SIGKILL to what is left after a grace
// period) after the registered children. Idempotent.
void AdoptOrphans();

// The exit path, run now: ends every registered child stage by stage, then
// the adopted orphans. The exit hook calls it; so may an owner that must
// end everything before exiting.
void EndAllChildren();

}  // namespace browser

#endif  // BROWSER_PROCESS_H_
