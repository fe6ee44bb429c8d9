// For the single-page readers' end-to-end tests: page variants (a reader's
// sample page with a piece changed, or pages that differ between the first
// attempt on Chromium and the retry on Firefox) and checks of what a run
// logged, stored and announced.
#ifndef TESTUTIL_READERS_H_
#define TESTUTIL_READERS_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil/e2e.h"

namespace testutil {

// Serves `body` at `path`.
void Serve(HttpServer& server, const std::string& path, std::string body);

// Serves `first` to the first request of `path` and `then` to every later
// one: the first attempt of a run reads one page, the retry the other.
void ServeFirstThen(HttpServer& server, const std::string& path, std::string first,
                    std::string then);

// Serves `body` at `path`, the first response as a download, which fails
// the first attempt's navigation at once; every later one as a page.
void ServeDownloadFirst(HttpServer& server, const std::string& path, std::string body);

// The pattern of a record's time in a printed record:
// 2024-02-08 23:08:26.1234567 +0000 UTC
inline const char kPrintedUTC[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC)";

// The pattern of an RFC 3339 time in UTC, as the messages carry it.
inline const char kRFC3339UTC[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)";

// The texts of the errors the runner logged for task `who`: its ERROR line
// carries the error's text as its message and nothing but "parser" besides
// (the store's ERROR lines have a "parser" field too, next to others).
std::vector<std::string> RunnerErrors(const ProcResult& r, const std::string& who);

void ExpectReading(const nlohmann::json& record, const Reading& want);

// The reader wrote no line of its own (none with a "scrapper" field).
void ExpectNoReaderLines(const ProcResult& r);

// The reader wrote one INFO line `msg` holding `want`: its "scrapper" field
// first, then the record in its JSON form as "value".
void ExpectOwnLine(const ProcResult& r, const std::string& msg,
                   const std::string& scrapper, const Reading& want);

// A run of task `who` that succeeded on its first attempt.
void ExpectFirstAttemptSucceeded(const ProcResult& r, const std::string& who);

// A run of task `who` whose first attempt failed and whose retry (on
// Firefox) succeeded. Returns the text of the first attempt's error, which
// the runner logged.
std::string ExpectRetrySucceeded(const ProcResult& r, const std::string& who);

// The crawl, so far, stored `want` once, as a first sighting: one
// institution, one history row, one "add new institution" message.
void ExpectAddedOnce(Crawl& c, const Reading& want);

// The crawl's `count`th message (counting from 1) announces the change from
// `before` to `after`, and `after` is the latest history row.
void ExpectChanged(Crawl& c, size_t count, const Reading& before, const Reading& after);

// A run of task `who` whose two attempts both failed: the runner logged the
// first error, counted two, and the run ended with the second; nothing was
// stored or announced. Returns the two errors' texts (always two entries,
// empty where one is missing).
std::vector<std::string> ExpectBothAttemptsFailed(Crawl& c, const ProcResult& r,
                                                  const std::string& who);

}  // namespace testutil

#endif  // TESTUTIL_READERS_H_
