// A one-time event with an outcome: opened once by one thread, waited for
// by any number of others.
#ifndef BASE_LATCH_H_
#define BASE_LATCH_H_

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/status.h"

namespace base {

class Latch {
 public:
  // Opens the latch with `outcome`; only the first call counts.
  void Open(Status outcome) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (outcome_) return;
      outcome_ = std::move(outcome);
    }
    cv_.notify_all();
  }

  // Waits until the latch is open; its outcome.
  Status Wait() const {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return outcome_.has_value(); });
    return *outcome_;
  }

  // The outcome when the latch is open, without waiting.
  std::optional<Status> Peek() const {
    std::lock_guard<std::mutex> l(mu_);
    return outcome_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Status> outcome_;
};

}  // namespace base

#endif  // BASE_LATCH_H_
