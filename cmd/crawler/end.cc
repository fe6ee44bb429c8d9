#include "cmd/crawler/end.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "base/env.h"
#include "base/json.h"
#include "browser/rundir.h"

namespace crawler {
namespace {

constexpr int kEndingSignals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// Guards the output and whether the run is ending.
std::mutex output_mu;
bool ending = false;
std::thread::id ending_thread;
std::thread::id main_thread;  // the one that blocked the ending signals

std::function<void(int, bool)>& Hook() {
  static std::function<void(int, bool)> hook;
  return hook;
}

sigset_t EndingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

// Marks the run as ending by this thread; false when another thread got
// there first.
bool BeginEnding() {
  std::lock_guard<std::mutex> l(output_mu);
  if (ending) return false;
  ending = true;
  ending_thread = std::this_thread::get_id();
  return true;
}

// Everything an ending does before the process goes: `last_line` writes
// the run's last line (none when empty).
void Finish(int status, const std::function<void()>& last_line = nullptr,
            bool deadline_passed = false) {
  if (!BeginEnding()) {
    // The other thread is ending the run; it exits the process.
    for (;;) pause();
  }
  if (last_line) last_line();
  if (Hook()) Hook()(status, deadline_passed);
  browser::EndBrowserSide();  // every child, then the run directory
}

}  // namespace

base::Logger::Sink RunOutput() {
  return [](std::string_view line) {
    std::lock_guard<std::mutex> l(output_mu);
    if (ending && std::this_thread::get_id() != ending_thread) return;
    base::WriteOut(STDOUT_FILENO, line);
  };
}

void OnEnd(std::function<void(int status, bool deadline_passed)> hook) {
  Hook() = std::move(hook);
}

[[noreturn]] void EndRun(int status) {
  Finish(status);
  if (std::this_thread::get_id() == main_thread) std::exit(status);
  _exit(status);
}

base::Result<std::optional<long>> RunDeadline() {
  const std::string text = base::Env("RUN_TIMEOUT");
  if (text.empty()) return std::optional<long>();
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || seconds <= 0 ||
      !(text[0] >= '0' && text[0] <= '9')) {
    return base::Status::Error("RUN_TIMEOUT " + base::Quote(text) +
                                   ": not a whole number of seconds above 0",
                               base::Status::Kind::kAbort);
  }
  return std::optional<long>(seconds);
}

void BlockEndingSignals() {
  main_thread = std::this_thread::get_id();
  const sigset_t set = EndingSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartWatcher(const base::Logger& log, std::optional<long> deadline_seconds) {
  const auto deadline = deadline_seconds
                            ? std::optional(std::chrono::steady_clock::now() +
                                            std::chrono::seconds(*deadline_seconds))
                            : std::nullopt;
  std::thread([log, deadline, deadline_seconds] {
    const sigset_t set = EndingSet();
    for (;;) {
      int sig = -1;
      if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        sig = sigtimedwait(&set, nullptr, &wait);
      } else {
        sig = sigwaitinfo(&set, nullptr);
      }
      if (sig > 0) {
        Finish(128 + sig);
        // Dies of the signal, as without the watcher.
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        _exit(128 + sig);
      }
      // EAGAIN: the wait ran out (checked above); EINTR: wait again.
    }
    Finish(
        1,
        [&] {
          log.Error("run deadline passed", {{"seconds", static_cast<int64_t>(*deadline_seconds)}});
        },
        true);
    _exit(1);
  }).detach();
}

}  // namespace crawler
