// Phase times of a run, for the whole-run benchmark.
//
// With CRAWLER_PHASES set to a non-empty value, each MarkPhase writes one
// line "phase NAME UNIX_SECONDS" (microsecond resolution) to standard error
// in a single write; the first call also arranges a last line,
// "phase exit_hooks_done ..." with "peak_rss_kib N" (this process's own peak
// resident memory), written by the last exit hook. Unset or empty: nothing
// is written and nothing else changes. Safe from any thread.
#ifndef BASE_PHASE_H_
#define BASE_PHASE_H_

namespace base {

// `name`: a short word without blanks.
void MarkPhase(const char* name);

}  // namespace base

#endif  // BASE_PHASE_H_
