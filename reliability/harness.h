// Shared pieces of the whole-system reliability tests: a marker that follows
// a crawler into every process it starts, pages written where the page
// server finds them, and checks on what a run leaves behind. The checks
// every end-to-end test uses (lines, messages, stored records) are
// testutil's.
#ifndef RELIABILITY_HARNESS_H_
#define RELIABILITY_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc/child.h"
#include "proc/environment.h"
#include "proc/table.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace reliability {

using testutil::LastLine;
using testutil::LinesAtLevel;
using testutil::ParseAll;
using testutil::Reading;
using testutil::Replaced;
using testutil::SamplePage;
using testutil::StoredReadings;

using proc::ReadProcFile;

// A unique temporary directory that a tagged crawler gets as its TMPDIR.
// Every process the crawler starts (driver, browsers, X server) gets a
// TMPDIR inside it too, so they can all be found after the crawler is gone
// without confusing them with the processes of other tests running on the
// same machine; and whatever a run leaves on disk is left in there.
class Tag {
 public:
  // Makes the directory, open to every user (sticky, as /tmp is), so a
  // crawler running as another user can use it.
  Tag();
  // Kills whatever still carries the tag, so that a failed test leaves
  // nothing running, and removes the directory.
  ~Tag();
  Tag(const Tag&) = delete;
  Tag& operator=(const Tag&) = delete;
  const std::string& dir() const { return dir_; }

  // Names of the entries in the directory, sorted.
  std::vector<std::string> Leftovers() const;

  std::vector<pid_t> Processes(const std::string& cmd_part = "") const;
  // Polls until no tagged process is left or `timeout` passes; returns the
  // number left.
  size_t WaitGone(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // The tagged processes, one "pid: command line" a line, for failure
  // messages.
  std::string List() const;

 private:
  std::string dir_;
};

// Starts the crawler against `crawl`'s database, bus and page server, as
// Crawl::Run does, but tagged and without waiting, so that a test can act
// on it while it runs. `prefix` is put before the binary (a wrapper that
// changes limits, say); `binary` is the program run (an installed copy).
std::unique_ptr<testutil::Child> StartCrawler(
    testutil::Crawl& crawl, const Tag& tag, const std::optional<std::string>& who,
    const testutil::EnvChanges& env = {}, const std::vector<std::string>& prefix = {},
    const std::string& binary = testutil::CrawlerBinary());

// Waits for a crawler started by StartCrawler, as Child::Wait does. The
// output is read until every holder of the crawler's output pipes is gone,
// so a process that outlives the crawler would stall the wait: once the
// crawler has ended, such processes get a grace period to go by
// themselves, then they are killed and the test fails naming them.
testutil::ProcResult WaitCrawler(testutil::Child& child, const Tag& tag,
                                 std::chrono::milliseconds timeout = std::chrono::minutes(5));

// Waits until the page server saw `path` (the crawler is reading it);
// false when `timeout` passed first.
bool WaitForHit(testutil::HttpServer& pages, const std::string& path,
                std::chrono::milliseconds timeout = std::chrono::seconds(90));

// Writes `html` as `root`/`module`/sample.html, so that a page server on
// `root` serves it where the sample page would be.
void WritePage(const std::string& root, const std::string& module, const std::string& html);

// Runs PRAGMA integrity_check on the file read-write (so that a journal left
// by a failed writer is rolled back first, as the next writer would) and
// returns its first row: "ok" when the file is sound.
std::string IntegrityCheck(const std::string& db_path);

// A single number from a query on the file.
long long QueryNumber(const std::string& db_path, const std::string& sql);

// A number from the store, read beside a running crawler; -1 while the
// store or its tables are not there yet.
long long Count(const std::string& db, const std::string& sql);

// Waits until `sql` counts at least `n` on the store.
bool WaitCount(const std::string& db, const std::string& sql, long long n,
               std::chrono::milliseconds timeout = std::chrono::minutes(3));

// A short summary of a run for failure messages: exit status, time, the
// last lines of its output and error.
std::string Describe(const testutil::ProcResult& r);

}  // namespace reliability

#endif  // RELIABILITY_HARNESS_H_
