// How a run ends: the one exit path, the run deadline (RUN_TIMEOUT) and the
// signals that end a run (SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM). SIGINT,
// SIGTERM and SIGHUP are caught and dropped elsewhere and never end a run.
#ifndef CMD_CRAWLER_END_H_
#define CMD_CRAWLER_END_H_

#include <functional>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/status.h"

namespace crawler {

// The sink of the run's logger: standard output until the run begins to
// end. After that only the ending thread's lines pass, so the line that
// says why a run ends is its last.
base::Logger::Sink RunOutput();

// Runs in EndRun just before the children are ended, with the exit status
// (128 + the signal for a run ended by a signal) and whether the run
// deadline ended the run. One hook; a later call replaces it.
void OnEnd(std::function<void(int status, bool deadline_passed)> hook);

// Ends the process with `status`: the one way a run ends, from the main
// thread or the watcher. In order: later log lines of other threads are
// dropped; the hook runs; every child the browser layer started is ended
// (browsers, driver, the WebKit side and its X server, their orphans) and
// the run directory they used is removed; then the process exits. It skips the destructors of main's locals: the store,
// the browsers and the driver are never closed one by one. From the main
// thread the exit hooks still run (they tidy what the browser side left);
// from the watcher they are skipped too, because the main thread may still
// be inside a read or a store call (an unfinished transaction is rolled
// back by SQLite's journal, so no half-written row stays). A second call,
// from the other thread, waits for the first to end the process.
[[noreturn]] void EndRun(int status);

// The run deadline from RUN_TIMEOUT: whole seconds, nullopt when unset or
// empty. Any other text is an abort.
base::Result<std::optional<long>> RunDeadline();

// Blocks the ending signals in this thread and so in every thread started
// after it; the watcher takes them. Call first in main, before any thread:
// the calling thread counts as the main thread from then on.
// Children start with an empty signal mask (the browser layer resets it).
void BlockEndingSignals();

// Starts the watcher: when `deadline_seconds` (counted from now) pass, it
// logs ERROR "run deadline passed" with "seconds" and ends the run with
// status 1; when an ending signal arrives, it ends the run through the same
// path and then dies of that signal, as it would have without the watcher.
void StartWatcher(const base::Logger& log, std::optional<long> deadline_seconds);

}  // namespace crawler

#endif  // CMD_CRAWLER_END_H_
