#include "cmd/crawler/watch.h"

#include <unistd.h>

#include <utility>

namespace crawler {

Watch::Watch(std::string task, std::string metrics_dir, snapshot::Settings snapshots,
             const base::Logger& log)
    : task_(std::move(task)), metrics_dir_(std::move(metrics_dir)), start_(metrics::Now()) {
  if (!metrics_dir_.empty()) db::CountInspections(&inspections_);
  if (!snapshots.dir.empty()) recorder_.emplace(std::move(snapshots), task_, log);
}

helpers::ParserEntry Watch::Attempts(helpers::ParserEntry entry) {
  if (metrics_dir_.empty() && !recorder_) return entry;
  return [this, entry = std::move(entry)](const base::Context& ctx, db::DB* dbi,
                                          browser::Browser& b, const base::Logger& log) {
    base::Status st;
    if (recorder_) {
      snapshot::RecordingBrowser recorded(b, *recorder_);
      st = entry(ctx, dbi, recorded, recorder_->Begin(b.engine(), log));
    } else {
      st = entry(ctx, dbi, b, log);
    }
    if (!st.ok()) ++failed_attempts_;
    return st;
  };
}

void Watch::Finish(int status) {
  if (metrics_dir_.empty()) return;
  metrics::Counts counts;
  counts.failed_attempts = forget_attempts_ ? 0 : failed_attempts_.load();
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
