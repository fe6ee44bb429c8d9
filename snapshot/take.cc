// Taking a snapshot from a live page, and the recorder that takes one for
// each failed attempt.
#include <algorithm>
#include <chrono>
#include <memory>

#include "snapshot/snapshot.h"

namespace snapshot {

void TakeFrom(browser::Page& page, Snapshot* s) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(kBudgetMs));
  const auto left_ms = [&] {
    return std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
  };
  s->url = page.Url();
  // The content is a single read and usually quick: half the budget at
  // most, so that a page whose script spins still leaves time to try the
  // screenshot, which some engines take without the page's main thread.
  s->html = page.Content(std::min(left_ms(), kBudgetMs / 2));
  // The screenshot gets what the content left, and fails at once when
  // nothing is left.
  const double left = left_ms();
  if (left <= 0) {
    s->png = base::Status::Error("no time left of " + std::to_string(int(kBudgetMs)) + " ms",
                                 base::Status::Kind::kTimeout);
  } else {
    s->png = page.Screenshot(left);
  }
}

Recorder::Recorder(Settings settings, std::string task, base::Logger log)
    : settings_(std::move(settings)), task_(std::move(task)), log_(std::move(log)) {}

base::Logger Recorder::Begin(browser::Engine engine, const base::Logger& log) {
  ++attempts_;
  engine_ = engine;
  lines_ = std::make_shared<std::vector<std::string>>();
  return log.Tee([lines = lines_](std::string_view line) {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    lines->emplace_back(l);
  });
}

void Recorder::Capture(browser::Page& page, const base::Status& error) {
  Snapshot s;
  s.task = task_;
  s.engine = engine_;
  s.retry = attempts_ > 1;
  s.error = error.message();
  if (lines_) s.lines = *lines_;
  s.time = base::Time::Now();
  TakeFrom(page, &s);
  base::Result<std::string> path = Save(settings_, s);
  if (!path.ok()) {
    log_.Warn("snapshot failed", {{"error", path.status}});
  } else if (!s.html.ok()) {
    log_.Warn("snapshot failed", {{"error", "html: " + s.html.status.message()}, {"path", path.value}});
  } else if (!s.png.ok()) {
    log_.Warn("snapshot failed", {{"error", "screenshot: " + s.png.status.message()}, {"path", path.value}});
  } else {
    log_.Info("snapshot saved", {{"path", path.value}});
  }
}

}  // namespace snapshot
