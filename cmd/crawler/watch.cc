#include "cmd/crawler/watch.h"

#include <unistd.h>

#include <utility>

#include "base/env.h"
#include "helpers/page.h"

namespace crawler {

Watch::Watch(std::string task, const base::Logger& log)
    : task_(std::move(task)), metrics_dir_(base::Env("METRICS_DIR")), start_(metrics::Now()) {
  snapshot::Settings settings = snapshot::Settings::FromEnv();
  if (settings.dir.empty()) return;
  recorder_.emplace(std::move(settings), task_, log);
  helpers::SetFailedPageHook([this](browser::Page& page, const base::Status& error) {
    recorder_->Capture(page, error);
  });
}

helpers::ParserEntry Watch::Attempts(helpers::ParserEntry entry) {
  if (metrics_dir_.empty() && !recorder_) return entry;
  return [this, entry = std::move(entry)](const base::Context& ctx, db::DB* dbi,
                                          browser::Browser& b, const base::Logger& log) {
    const base::Logger attempt_log = recorder_ ? recorder_->Begin(b.engine(), log) : log;
    base::Status st = entry(ctx, dbi, b, attempt_log);
    if (!st.ok()) ++failed_attempts_;
    return st;
  };
}

void Watch::Finish(int status) {
  if (metrics_dir_.empty()) return;
  metrics::Counts counts;
  counts.failed_attempts = failed_attempts_;
  counts.records_read = inspections_.records;
  counts.changes_stored = inspections_.changes_stored;
  counts.messages_published = inspections_.messages_published;
  counts.bus_failures = inspections_.bus_connect_failures + inspections_.publish_failures;
  const metrics::Run run{.task = task_, .start = start_, .end = metrics::Now(),
                         .status = status, .counts = counts};
  if (base::Status st = metrics::Write(metrics_dir_, run); !st.ok()) {
    base::WriteOut(STDERR_FILENO, st.message() + "\n");
  }
}

}  // namespace crawler
