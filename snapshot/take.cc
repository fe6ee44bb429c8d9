// Taking a snapshot from a live page, and the recorder that takes one for
// each failed attempt.
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "snapshot/snapshot.h"

namespace snapshot {

void TakeFrom(browser::Page& page, Snapshot* s) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(kBudgetMs));
  const auto left_ms = [&] {
    return std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
  };
  // Each part gets a share of what is left, so that one the page holds up
  // (a script that spins, a dialog) still leaves time for the others.
  const auto share = [&](double cap_ms) -> std::optional<double> {
    const double left = left_ms();
    if (left <= 0) return std::nullopt;
    return std::min(left, cap_ms);
  };
  const auto out_of_time = [] {
    return base::Status::Error("snapshot: no time left of " +
                                   std::to_string(static_cast<int>(kBudgetMs)) + " ms",
                               base::Status::Kind::kTimeout);
  };
  s->requested_url = page.requested_url();
  s->options = page.options();
  s->failed_steps = page.FailedSteps();
  // The address is known to the client or one quick call away, and so is
  // most of the report; a large page's source takes longest, and a
  // screenshot of a live page little.
  if (auto t = share(kBudgetMs / 10)) {
    s->url = page.Url(*t);
  } else {
    s->url = out_of_time();
  }
  if (auto t = share(kBudgetMs / 10)) {
    s->report = page.Report(*t);
  } else {
    s->report = {out_of_time(), out_of_time(), out_of_time()};
  }
  if (auto t = share(kBudgetMs * 3 / 5)) {
    s->html = page.Content(*t);
  } else {
    s->html = out_of_time();
  }
  if (auto t = share(kBudgetMs)) {
    s->png = page.Screenshot(*t);
  } else {
    s->png = out_of_time();
  }
}

namespace {

// 32 hex digits; empty only when the system has no randomness to give.
std::string NewRunId() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) return "";
  std::string id;
  for (unsigned char b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    id += hex;
  }
  return id;
}

}  // namespace

Recorder::Recorder(Settings settings, std::string task, base::Logger log)
    : settings_(std::move(settings)),
      task_(std::move(task)),
      run_(NewRunId()),
      log_(std::move(log)) {}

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

Snapshot Recorder::Started() const {
  Snapshot s;
  s.run = run_;
  s.task = task_;
  s.engine = engine_;
  s.retry = attempts_ > 1;
  if (lines_) s.lines = *lines_;
  s.time = base::Time::Now();
  return s;
}

void Recorder::Capture(browser::Page& page, const base::Status& error) {
  if (error.Is(base::Status::Kind::kAbort)) return;
  Snapshot s = Started();
  s.error = error.message();
  TakeFrom(page, &s);
  Saved(s);
}

void Recorder::Succeeded(browser::Page& page, int64_t records) {
  if (records == 0) {
    Snapshot s = Started();
    s.empty = true;
    TakeFrom(page, &s);
    Saved(s);
    return;
  }
  base::Result<std::string> html = page.Content(kBudgetMs);
  const base::Status st = html.ok() ? SaveLastSuccess(settings_, task_, html.value) : html.status;
  if (!st.ok()) {
    log_.Warn("snapshot failed", {{"error", std::string(kLastSuccess) + ": " + st.message()}});
  }
}

void Recorder::Saved(const Snapshot& s) {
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
