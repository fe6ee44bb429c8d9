// For the single-page readers' end-to-end tests: page variants (a reader's
// sample page with a piece changed, or pages that differ between the first
// attempt on Chromium and the retry on Firefox) and checks of what a run
// logged, stored and announced.
#ifndef TESTUTIL_READERS_H_
#define TESTUTIL_READERS_H_

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testutil/e2e.h"

namespace testutil {

// Serves `body` at `path`.
inline void Serve(HttpServer& server, const std::string& path, std::string body) {
  server.Handle(path, [body = std::move(body)](const HttpServer::Request&) {
    HttpServer::Response res;
    res.body = body;
    return res;
  });
}

// Serves `first` to the first request of `path` and `then` to every later
// one: the first attempt of a run reads one page, the retry the other.
inline void ServeFirstThen(HttpServer& server, const std::string& path, std::string first,
                           std::string then) {
  auto n = std::make_shared<std::atomic<int>>(0);
  server.Handle(path, [n, first = std::move(first), then = std::move(then)](
                          const HttpServer::Request&) {
    HttpServer::Response res;
    res.body = n->fetch_add(1) == 0 ? first : then;
    return res;
  });
}

// Serves `body` at `path`, the first response as a download, which fails
// the first attempt's navigation at once; every later one as a page.
inline void ServeDownloadFirst(HttpServer& server, const std::string& path, std::string body) {
  auto n = std::make_shared<std::atomic<int>>(0);
  server.Handle(path, [n, body = std::move(body)](const HttpServer::Request&) {
    HttpServer::Response res;
    res.body = body;
    if (n->fetch_add(1) == 0) res.content_type = "application/octet-stream";
    return res;
  });
}

// The pattern of a record's time in a printed record:
// 2024-02-08 23:08:26.1234567 +0000 UTC
inline const char kPrintedUTC[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC)";

// The pattern of an RFC 3339 time in UTC, as the messages carry it.
inline const char kRFC3339UTC[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)";

// The texts of the errors the runner logged for task `who`: its ERROR line
// carries the error's text as its message and nothing but "parser" besides
// (the store's ERROR lines have a "parser" field too, next to others).
inline std::vector<std::string> RunnerErrors(const ProcResult& r, const std::string& who) {
  std::vector<std::string> out;
  for (const nlohmann::json& j : LinesAtLevel(r, "ERROR")) {
    if (j.size() == 4 && j.value("parser", "") == who) out.push_back(j.value("msg", ""));
  }
  return out;
}

inline void ExpectReading(const nlohmann::json& record, const Reading& want) {
  EXPECT_EQ(record.value("name", "?"), want.name) << record;
  EXPECT_EQ(record.value("parser", "?"), want.parser) << record;
  // A zero figure is left out of the record's JSON form.
  EXPECT_EQ(record.value("compra", 0.0), want.compra) << record;
  EXPECT_EQ(record.value("venta", 0.0), want.venta) << record;
  EXPECT_TRUE(std::regex_match(record.value("parsed", ""), std::regex(kRFC3339UTC))) << record;
}

// The reader wrote no line of its own (none with a "scrapper" field).
inline void ExpectNoReaderLines(const ProcResult& r) {
  for (const auto& j : r.JSONLines()) EXPECT_FALSE(j.contains("scrapper")) << j;
}

// The reader wrote one INFO line `msg` holding `want`: its "scrapper" field
// first, then the record in its JSON form as "value".
inline void ExpectOwnLine(const ProcResult& r, const std::string& msg,
                          const std::string& scrapper, const Reading& want) {
  auto lines = LinesWithMsg(r, msg);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["level"], "INFO");
  ExpectReading(lines[0]["value"], want);
  EXPECT_NE(r.out.find(R"("msg":")" + msg + R"(","scrapper":")" + scrapper +
                       R"(","value":{"name":")" + want.name + "\""),
            std::string::npos)
      << r.out;
}

// A run of task `who` that succeeded on its first attempt.
inline void ExpectFirstAttemptSucceeded(const ProcResult& r, const std::string& who) {
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(RunnerErrors(r, who).empty()) << r.out;
  auto done = LinesWithMsg(r, "executed");
  ASSERT_EQ(done.size(), 1u) << r.out;
  EXPECT_EQ(done[0]["parser"], who);
  EXPECT_EQ(done[0]["errors"], 0);
  nlohmann::json last = LastLine(r);
  EXPECT_EQ(last["msg"], "SUCCESS - task executed");
  EXPECT_EQ(last["name"], who);
}

// A run of task `who` whose first attempt failed and whose retry (on
// Firefox) succeeded. Returns the text of the first attempt's error, which
// the runner logged.
inline std::string ExpectRetrySucceeded(const ProcResult& r, const std::string& who) {
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> errors = RunnerErrors(r, who);
  EXPECT_EQ(errors.size(), 1u) << r.out;
  auto done = LinesWithMsg(r, "executed");
  EXPECT_EQ(done.size(), 1u) << r.out;
  if (!done.empty()) {
    EXPECT_EQ(done[0]["errors"], 1);
  }
  nlohmann::json last = LastLine(r);
  EXPECT_EQ(last["msg"], "SUCCESS - task executed");
  EXPECT_EQ(last["name"], who);
  return errors.empty() ? "" : errors[0];
}

// The crawl, so far, stored `want` once, as a first sighting: one
// institution, one history row, one "add new institution" message.
inline void ExpectAddedOnce(Crawl& c, const Reading& want) {
  auto inst = c.Institutions();
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(inst[0][1], want.name);
  EXPECT_EQ(StoredReadings(c.db_path()), std::vector<Reading>{want});
  auto msgs = c.JSONMessages(1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["message"], "add new institution");
  EXPECT_EQ(msgs[0]["data"]["before"],
            nlohmann::json::parse(R"({"name":"","parsed":"0001-01-01T00:00:00Z"})"));
  ExpectReading(msgs[0]["data"]["after"], want);
  EXPECT_TRUE(msgs[0]["error"].is_null());
}

// The crawl's `count`th message (counting from 1) announces the change from
// `before` to `after`, and `after` is the latest history row.
inline void ExpectChanged(Crawl& c, size_t count, const Reading& before, const Reading& after) {
  auto msgs = c.JSONMessages(count);
  ASSERT_EQ(msgs.size(), count);
  EXPECT_EQ(msgs.back()["message"], "change registered");
  ExpectReading(msgs.back()["data"]["before"], before);
  ExpectReading(msgs.back()["data"]["after"], after);
  auto stored = StoredReadings(c.db_path());
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back(), after);
  EXPECT_EQ(c.Institutions().size(), 1u);
}

// A run of task `who` whose two attempts both failed: the runner logged the
// first error, counted two, and the run ended with the second; nothing was
// stored or announced. Returns the two errors' texts (always two entries,
// empty where one is missing).
inline std::vector<std::string> ExpectBothAttemptsFailed(Crawl& c, const ProcResult& r,
                                                         const std::string& who) {
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto runner = LinesWithMsg(r, "executed");
  EXPECT_EQ(runner.size(), 1u) << r.out;
  if (!runner.empty()) {
    EXPECT_EQ(runner[0]["errors"], 2);
  }
  std::vector<std::string> errors = RunnerErrors(r, who);
  EXPECT_EQ(errors.size(), 1u) << r.out;
  errors.resize(1);
  nlohmann::json last = LastLine(r);
  EXPECT_EQ(last["msg"], "task executed with errors");
  EXPECT_EQ(last["name"], who);
  errors.push_back(last.value("error", ""));
  EXPECT_TRUE(c.Institutions().empty());
  EXPECT_TRUE(c.Histories().empty());
  EXPECT_TRUE(c.Messages(0).empty());
  return errors;
}

}  // namespace testutil

#endif  // TESTUTIL_READERS_H_
