/*
 * Funnels exit requests, ending signals, the run deadline and a failed latch into Finish, where
 * the first thread to take mu_ claims the ending and later ones park until the process is gone.
 * The constructor has to run before other threads start, since they inherit its signal mask and
 * the watcher collects signals that stay blocked. The hook and the browser side are read once, at
 * the claim, so either may still be unset when an early failure ends the run.
 */
#include "cmd/crawler/end.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/phase.h"

namespace crawler {
namespace {

constexpr int kEndingSignals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

sigset_t EndingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

Ending::Ending() : main_thread_(std::this_thread::get_id()) {
  const sigset_t set = EndingSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

base::Logger::Sink Ending::Output() {
  return [this](std::string_view line) {
    std::lock_guard<std::mutex> l(mu_);
    // One mutex covers both this test and the write, so a line already being written completes
    // before Finish can claim the ending, and no other thread's line follows.
    if (ending_ && std::this_thread::get_id() != ending_thread_) return;
    base::WriteOut(STDOUT_FILENO, line);
  };
}

void Ending::OnEnd(std::function<void(int status, bool deadline_passed)> hook) {
  std::lock_guard<std::mutex> l(mu_);
  hook_ = std::move(hook);
}

void Ending::SetBrowserSide(browser::BrowserSide* side) {
  std::lock_guard<std::mutex> l(mu_);
  side_ = side;
}

void Ending::Finish(int status, const std::function<void()>& last_line, bool deadline_passed) {
  std::function<void(int, bool)> hook;
  browser::BrowserSide* side = nullptr;
  bool other = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    other = ending_;
    if (!other) {
      ending_ = true;
      ending_thread_ = std::this_thread::get_id();
      // Copied here and called after the lock is released: a last line logged through Output takes
      // mu_ again and would deadlock.
      hook = hook_;
      side = side_;
    }
  }
  // The other thread is ending the run; it exits the process.
  while (other) pause();
  if (last_line) last_line();
  if (hook) hook(status, deadline_passed);
  if (side) side->End();
}

void Ending::End(int status) {
  Finish(status);
  base::MarkLastPhase();
  if (std::this_thread::get_id() == main_thread_) std::exit(status);
  _exit(status);
}

base::Result<std::optional<long>> RunDeadline(std::string_view text) {
  if (text.empty()) return std::optional<long>();
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(s.c_str(), &end, 10);
  // strtol accepts leading blanks and a sign, so the first character is tested too; the end
  // pointer catches trailing text and errno an overflow. "90" gives 90, while "+90", " 90", "90s"
  // and "0" are refused.
  if (errno != 0 || end != s.c_str() + s.size() || seconds <= 0 || !(s[0] >= '0' && s[0] <= '9')) {
    return base::Status::Error("RUN_TIMEOUT " + base::Quote(s) +
                                   ": not a whole number of seconds above 0",
                               base::Status::Kind::kAbort);
  }
  return std::optional<long>(seconds);
}

void Ending::Watch(const base::Logger& log, std::optional<long> deadline_seconds) {
  const auto deadline = deadline_seconds
                            ? std::optional(std::chrono::steady_clock::now() +
                                            std::chrono::seconds(*deadline_seconds))
                            : std::nullopt;
  std::thread([this, log, deadline, deadline_seconds] {
    const sigset_t set = EndingSet();
    for (;;) {
      int sig = -1;
      if (deadline) {
        // Measured again on each pass against a fixed point, so an interrupted wait does not
        // extend the deadline.
        const auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // With 2.5 seconds left, ns is 2500000000, which splits into 2 seconds and 500000000
        // nanoseconds.
        const timespec wait = {static_cast<time_t>(ns / 1000000000),
                               static_cast<long>(ns % 1000000000)};
        sig = sigtimedwait(&set, nullptr, &wait);
      } else {
        sig = sigwaitinfo(&set, nullptr);
      }
      if (sig > 0) {
        Finish(128 + sig);
        base::MarkLastPhase();
        // Dies of the signal, as without the watcher.
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        // raise targets this thread, where the signal is still blocked; left so, it would stay
        // pending and _exit would end the process instead.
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
        /*deadline_passed=*/true);
    base::MarkLastPhase();
    _exit(1);
  }).detach();
}

void Ending::EndWhenFailed(std::shared_ptr<const base::Latch> latch, std::function<void()> before) {
  std::thread([this, latch = std::move(latch), before = std::move(before)] {
    if (latch->Wait().ok()) return;
    if (before) before();
    End(1);
  }).detach();
}

}  // namespace crawler
