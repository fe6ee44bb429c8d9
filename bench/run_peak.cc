// run_peak: runs a command and prints on standard error its wall time and
// its CPU time (user and system) in seconds and its peak resident memory in
// KiB ("0.123 0.101 4567"), for the benchmark scripts. Run from
// a small process, so the peak is the command's own: a child forked from a
// large one (Python) starts its count at its parent's size.
//   run_peak COMMAND [ARG...]   (the command's output is its own; exit status
//   is the command's, 127 when it could not start)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: run_peak COMMAND [ARG...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 127;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::fprintf(stderr, "%.4f %.4f %ld\n", seconds, cpu(usage.ru_utime) + cpu(usage.ru_stime),
               usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
