// How a run ends: the one exit path, the run deadline (RUN_TIMEOUT) and the
// signals that end a run (SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM). SIGINT,
// SIGTERM and SIGHUP are caught and dropped elsewhere and never end a run.
#ifndef CMD_CRAWLER_END_H_
#define CMD_CRAWLER_END_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/latch.h"
#include "base/log.h"
#include "base/status.h"
#include "browser/side.h"

namespace crawler {

// The end of one run. Made first in main, before any thread starts, and
// never destroyed (the process ends through End).
class Ending {
 public:
  // Blocks the ending signals in this thread and so in every thread started
  // after it; the watcher takes them. The calling thread counts as the
  // main thread from then on. Children start with an empty signal mask
  // (the process layer resets it).
  Ending();
  Ending(const Ending&) = delete;
  Ending& operator=(const Ending&) = delete;

  // The sink of the run's logger: standard output until the run begins to
  // end. After that only the ending thread's lines pass, so the line that
  // says why a run ends is its last.
  base::Logger::Sink Output();

  // Runs in End just before the browser side is ended, with the exit
  // status (128 + the signal for a run ended by a signal) and whether the
  // run deadline ended the run.
  void OnEnd(std::function<void(int status, bool deadline_passed)> hook);

  // The browser side End ends, from now on.
  void SetBrowserSide(browser::BrowserSide* side);

  // Ends the process with `status`: the one way a run ends, from any
  // thread. In order: later log lines of other threads are dropped; the
  // hook runs; the browser side is ended (every browser-side process at
  // once, then the run directory); then the process exits. It skips the
  // destructors of main's locals: the store, the browsers and the driver
  // are never closed one by one. From another thread than main's the exit
  // hooks are skipped too, because the main thread may still be inside a
  // read or a store call (an unfinished transaction is rolled back by
  // SQLite's journal, so no half-written row stays). A second call, from
  // another thread, waits for the first to end the process.
  [[noreturn]] void End(int status);

  // Starts the watcher: when `deadline_seconds` (counted from now) pass, it
  // logs ERROR "run deadline passed" with "seconds" on `log` and ends the
  // run with status 1; when an ending signal arrives, it ends the run
  // through the same path and then dies of that signal, as it would have
  // without the watcher.
  void Watch(const base::Logger& log, std::optional<long> deadline_seconds);

  // Ends the run with status 1, from a thread of its own, as soon as
  // `latch` opens with an error (whatever had to be said is said by then);
  // `before` runs first.
  void EndWhenFailed(std::shared_ptr<const base::Latch> latch, std::function<void()> before);

 private:
  // Marks the run as ending by this thread, then runs the hook and ends the
  // browser side; `last_line` writes the run's last line first. Another
  // thread that already ends the run makes this one wait for the exit.
  void Finish(int status, const std::function<void()>& last_line = nullptr,
              bool deadline_passed = false);

  std::mutex mu_;  // the output, and whether the run is ending
  bool ending_ = false;
  std::thread::id ending_thread_;
  const std::thread::id main_thread_;
  std::function<void(int, bool)> hook_;
  browser::BrowserSide* side_ = nullptr;
};

// The run deadline from RUN_TIMEOUT's text: whole seconds, nullopt when
// empty. Any other text is an abort.
base::Result<std::optional<long>> RunDeadline(std::string_view text);

}  // namespace crawler

#endif  // CMD_CRAWLER_END_H_
