/*
 * Writes timing marks straight to standard error, gated by an atomic flag that EnablePhases turns
 * on for good.
 */
#include "base/phase.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>

namespace base {
namespace {

std::atomic<bool> enabled{false};

// The process's own peak resident set (VmHWM), in KiB; 0 if unknown.
long PeakRssKib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    // strtol skips the blanks before the number and stops at the unit after it.
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

void Write(const char* name, const char* extra) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char buf[160];
  const int n = std::snprintf(buf, sizeof buf, "phase %s %lld.%06ld%s\n", name,
                              static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000, extra);
  if (n > 0) {
    // snprintf returns the length of the full text even when it was cut, so the count is capped at
    // the 159 characters buf can hold before its NUL.
    ssize_t ignored = write(2, buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
    (void)ignored;
  }
}

}  // namespace

void EnablePhases() { enabled = true; }

void MarkPhase(const char* name) {
  if (enabled) Write(name, "");
}

void MarkLastPhase() {
  if (!enabled) return;
  char extra[48];
  std::snprintf(extra, sizeof extra, " peak_rss_kib %ld", PeakRssKib());
  Write("exit_hooks_done", extra);
}

}  // namespace base
