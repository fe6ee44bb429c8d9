#include "cmd/crawler/watch.h"

#include <unistd.h>

#include <utility>

#include "browser/watched.h"
#include "cmd/crawler/end.h"

namespace crawler {
namespace {

// Where a failed attempt failed, from its error, whether it handed a
// record to the store, and whether its page showed the site.
metrics::Failure AttemptFailure(const base::Status& st, bool reached_store, bool page_loaded) {
  using metrics::Failure;
  if (st.Is(base::Status::Kind::kFatal) || st.Is(base::Status::Kind::kClosed)) {
    return Failure::kLaunch;  // no page could be made, or the browser went away
  }
  if (st.Is(base::Status::Kind::kAbort)) return Failure::kBus;
  // The readers hand their records over only once they have read them all.
  if (reached_store) return Failure::kStore;
  return page_loaded ? Failure::kParse : Failure::kNavigation;
}

// A page that shows a document of the site, rather than about:blank or an
// engine's own error page.
bool ShowsSite(const std::string& url) {
  for (const char* scheme : {"http://", "https://", "file:"}) {
    if (url.rfind(scheme, 0) == 0) return true;
  }
  return false;
}

std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

Watch::Watch(std::string name, std::string metrics_dir, snapshot::Settings snapshots,
             const base::Result<std::optional<long>>& run_timeout, const base::Logger& log)
    : name_(std::move(name)), metrics_dir_(std::move(metrics_dir)), start_(metrics::Now()) {
  if (!snapshots.dir.empty()) {
    snapshot_dir_ = Absolute(snapshots.dir);
    if (snapshot_dir_.back() != '/') snapshot_dir_ += '/';
    snapshot_dir_ += name_;
    recorder_.emplace(std::move(snapshots), name_, log);
  }
  run_timeout_ok_ = run_timeout.ok();
  if (run_timeout.ok()) run_timeout_ = run_timeout.value;
  if (run_timeout_) {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(*run_timeout_);
  }
}

void Watch::Start() {
  if (!metrics_dir_.empty()) {
    metrics::Run run;
    run.task = name_;
    run.start = start_;
    run.run_timeout = run_timeout_;
    run.snapshot_dir = snapshot_dir_;
    // A start that cannot be marked says nothing: the end's write, which
    // says why it fails, comes later.
    base::Result<base::UniqueFd> mark = metrics::WriteStart(metrics_dir_, run, deadline_);
    if (mark.ok()) running_ = std::move(mark.value);
  }
}

helpers::ParserEntry Watch::Attempts(helpers::ParserEntry entry) {
  if (metrics_dir_.empty() && !recorder_) return entry;
  return [this, entry = std::move(entry)](const base::Context& ctx, db::DB* dbi,
                                          browser::Browser& b, const base::Logger& log) {
    const base::Logger attempt_log = recorder_ ? recorder_->Begin(b.engine(), log) : log;
    attempted_ = true;
    page_loaded_ = false;
    const int64_t records = inspections_.records;
    // Its failed page is looked at for where it failed, and snapshotted;
    // a good one is kept, or snapshotted when it gave no record.
    browser::WatchedBrowser watched(
        b,
        [this](browser::Page& page, const base::Status& error) {
          if (!metrics_dir_.empty()) NoteFailedPage(page);
          if (recorder_) recorder_->Capture(page, error);
        },
        /*keeps_pages=*/recorder_.has_value(),
        [this, records](browser::Page& page) {
          if (recorder_) recorder_->Succeeded(page, inspections_.records - records);
        });
    base::Status st = entry(ctx, dbi, watched, attempt_log);
    if (!st.ok()) {
      ++failed_attempts_;
      last_failure_ = AttemptFailure(st, inspections_.records > records, page_loaded_);
    }
    return st;
  };
}

void Watch::NoteFailedPage(browser::Page& page) {
  base::Result<std::string> url = page.Url(1000);
  page_loaded_ = url.ok() && ShowsSite(url.value);
}

void Watch::LaunchFailed() {
  launch_failed_ = true;
  failed_attempts_ = 0;
}

metrics::Failure Watch::FailureOf(int status, bool deadline_passed) const {
  using metrics::Failure;
  if (status == 0) return Failure::kNone;
  if (deadline_passed) return Failure::kDeadline;
  if (status > 128) return Failure::kSignal;
  if (launch_failed_ || !attempted_) {
    // Before any attempt only the launch fails with status 1; an abort
    // there is the deadline's setting or the store.
    if (status != 2) return Failure::kLaunch;
    return run_timeout_ok_ ? Failure::kStore : Failure::kDeadline;
  }
  if (status == 2 && last_failure_ != Failure::kBus) return Failure::kStore;
  return last_failure_;
}

void Watch::Finish(int status, bool deadline_passed) {
  if (metrics_dir_.empty()) return;
  metrics::Counts counts;
  counts.failed_attempts = failed_attempts_;
  counts.records_read = inspections_.records;
  counts.changes_stored = inspections_.changes_stored;
  counts.messages_published = inspections_.messages_published;
  counts.bus_failures = inspections_.bus_connect_failures + inspections_.publish_failures;
  counts.pending_messages = inspections_.pending_messages;
  const metrics::Run run{.task = name_, .start = start_, .status = status,
                         .failure = FailureOf(status, deadline_passed), .counts = counts,
                         .run_timeout = run_timeout_, .snapshot_dir = snapshot_dir_};
  const metrics::GiveUp give_up =
      deadline_ ? metrics::GiveUp(*deadline_ + kEndGrace) : metrics::GiveUp();
  if (base::Status st = metrics::WriteEnd(metrics_dir_, run, give_up); !st.ok()) {
    base::WriteOut(STDERR_FILENO, st.message() + "\n");
  }
}

}  // namespace crawler
