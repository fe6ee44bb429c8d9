// Phase times of a run, for the whole-run benchmark.
//
// Once EnablePhases was called, each MarkPhase writes one line "phase NAME
// UNIX_SECONDS" (microsecond resolution) to standard error in a single
// write, and MarkLastPhase a last one with "peak_rss_kib N" (this
// process's own peak resident memory). Before that, nothing is written and
// nothing else changes. Safe from any thread.
#ifndef BASE_PHASE_H_
#define BASE_PHASE_H_

namespace base {

void EnablePhases();

// `name`: a short word without blanks.
void MarkPhase(const char* name);

// The process is about to exit: "phase exit_hooks_done ... peak_rss_kib N".
void MarkLastPhase();

}  // namespace base

#endif  // BASE_PHASE_H_
