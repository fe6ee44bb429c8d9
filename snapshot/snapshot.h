// Failure snapshots: what the page looked like when a reader attempt failed
// (or succeeded without reading a record), kept on disk for the person on
// call, with the page of the task's last good read beside them.
//
// One snapshot is three files in <dir>/<task>/, named from the time (UTC)
// and the engine only, so that a plain listing sorts them by time:
//   20261220T081503.123456Z-chromium.html  the page's rendered HTML
//   20261220T081503.123456Z-chromium.png   a full-page screenshot
//   20261220T081503.123456Z-chromium.json  the run, task, engine, attempt,
//                                          addresses, status, what the page
//                                          met, error, the attempt's lines
// and kLastSuccess is the HTML of the latest read that gave records.
// Nothing is written outside <dir>. A snapshot never changes the run: one
// that cannot be taken or written is reported by one WARN line and dropped.
// The files are mode 0640 in directories of mode 0750 (less the umask), and
// no address in the JSON keeps its user-info.
#ifndef SNAPSHOT_SNAPSHOT_H_
#define SNAPSHOT_SNAPSHOT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "base/time.h"
#include "browser/browser.h"

namespace snapshot {

// An HTML or PNG file larger than this is cut to it, and the JSON says so.
// The JSON is always whole and within it: its lists and texts are bounded
// before it is written, and its "left_out" counts what was left out.
inline constexpr size_t kMaxFileBytes = 20u << 20;

// What taking the page's address, report, content and screenshot may
// cost, together.
inline constexpr double kBudgetMs = 5000;

// The last good page's name in the task's directory; pruning leaves it.
inline constexpr char kLastSuccess[] = "last-success.html";

struct Settings {
  std::string dir;   // SNAPSHOT_DIR; empty: no snapshots
  size_t keep = 20;  // SNAPSHOT_KEEP: snapshots kept per task

  // From the settings' texts (SNAPSHOT_DIR, SNAPSHOT_KEEP): a `keep` that
  // is not a whole number above zero gives the default.
  static Settings From(std::string dir, std::string_view keep);
};

// One failed (or empty) attempt as it will be saved.
struct Snapshot {
  std::string run;     // the run's id, the same for all its attempts
  std::string task;    // [a-z]+, as the task table names it
  browser::Engine engine = browser::Engine::kChromium;
  bool retry = false;  // false: the first attempt
  bool empty = false;  // it succeeded without reading a record; else it failed
  base::Time time;     // when it was taken, UTC
  std::string error;   // the attempt's error text ("" for an empty one)
  std::string requested_url;  // where the reader went last ("" before it went)
  base::Result<std::string> url;  // the page's address when it was taken
  browser::PageOptions options;   // the page's, as it was opened
  browser::PageReport report;     // what it met: its status, console, requests
  // Its failed operations; the step that failed is the last of them whose
  // error is the attempt's.
  std::vector<browser::FailedStep> failed_steps;
  std::vector<std::string> lines;  // the lines the attempt logged, as written
  base::Result<std::string> html;  // the rendered HTML, or why it is missing
  base::Result<std::string> png;   // the screenshot, or why it is missing
};

// Fills `s`'s page parts (all but run, task, engine, retry, empty, time,
// error and lines) from `page`, within kBudgetMs in all. A part that cannot
// be had in time keeps its error.
void TakeFrom(browser::Page& page, Snapshot* s);

// Writes the snapshot's files into <settings.dir>/<s.task>/ (both made when
// missing; the parent of settings.dir must exist; settings.dir may be a
// symbolic link, <s.task> may not), then removes the oldest
// snapshots of the task beyond settings.keep. Files other than snapshots
// are left alone. Gives the JSON file's path. On failure nothing of this
// snapshot is left.
base::Result<std::string> Save(const Settings& settings, const Snapshot& s);

// Replaces <settings.dir>/<task>/kLastSuccess with `html` (cut to
// kMaxFileBytes), under the directories' rules of Save.
base::Status SaveLastSuccess(const Settings& settings, const std::string& task,
                             std::string_view html);

// The attempts of one run's task. Begin marks each attempt's start; Capture
// saves the page of one that failed and logs, on the run's logger, INFO
// "snapshot saved" with "path", or WARN "snapshot failed" with "error";
// Succeeded keeps the page of one that read records, or saves that of one
// that read none as Capture does.
class Recorder {
 public:
  // Gives the run a new random id.
  Recorder(Settings settings, std::string task, base::Logger log);

  // An attempt starts on `engine`: gives `log` with a tap that keeps the
  // attempt's lines (the lines themselves are unchanged).
  base::Logger Begin(browser::Engine engine, const base::Logger& log);

  // The current attempt failed with `error`; `page` is still open. An
  // abort (the run ends at once, with no further line) is not captured.
  void Capture(browser::Page& page, const base::Status& error);

  // The current attempt succeeded, handing `records` records to the store;
  // `page` is still open. None: the page is saved as a snapshot (outcome
  // "empty"). Some: its HTML replaces the task's kLastSuccess, silently
  // (a WARN "snapshot failed" when it cannot).
  void Succeeded(browser::Page& page, int64_t records);

  const std::string& run() const { return run_; }

 private:
  // A snapshot of the current attempt, taken now, without its page parts.
  Snapshot Started() const;
  // Saves `s` and logs how it went.
  void Saved(const Snapshot& s);

  Settings settings_;
  std::string task_;
  std::string run_;
  base::Logger log_;
  int attempts_ = 0;
  browser::Engine engine_ = browser::Engine::kChromium;
  std::shared_ptr<std::vector<std::string>> lines_;
};

}  // namespace snapshot

#endif  // SNAPSHOT_SNAPSHOT_H_
