#include "testutil/readers.h"

#include <atomic>
#include <memory>
#include <regex>
#include <utility>

#include <gtest/gtest.h>

namespace testutil {

void Serve(HttpServer& server, const std::string& path, std::string body) {
  server.Handle(path, [body = std::move(body)](const HttpServer::Request&) {
    HttpServer::Response res;
    res.body = body;
    return res;
  });
}

void ServeFirstThen(HttpServer& server, const std::string& path, std::string first,
                    std::string then) {
  auto n = std::make_shared<std::atomic<int>>(0);
  server.Handle(path, [n, first = std::move(first), then = std::move(then)](
                          const HttpServer::Request&) {
    HttpServer::Response res;
    res.body = n->fetch_add(1) == 0 ? first : then;
    return res;
  });
}

void ServeDownloadFirst(HttpServer& server, const std::string& path, std::string body) {
  auto n = std::make_shared<std::atomic<int>>(0);
  server.Handle(path, [n, body = std::move(body)](const HttpServer::Request&) {
    HttpServer::Response res;
    res.body = body;
    if (n->fetch_add(1) == 0) res.content_type = "application/octet-stream";
    return res;
  });
}

std::vector<std::string> RunnerErrors(const ProcResult& r, const std::string& who) {
  std::vector<std::string> out;
  for (const nlohmann::json& j : LinesAtLevel(r, "ERROR")) {
    if (j.size() == 4 && j.value("parser", "") == who) out.push_back(j.value("msg", ""));
  }
  return out;
}

void ExpectReading(const nlohmann::json& record, const Reading& want) {
  EXPECT_EQ(record.value("name", "?"), want.name) << record;
  EXPECT_EQ(record.value("parser", "?"), want.parser) << record;
  // A zero figure is left out of the record's JSON form.
  EXPECT_EQ(record.value("compra", 0.0), want.compra) << record;
  EXPECT_EQ(record.value("venta", 0.0), want.venta) << record;
  EXPECT_TRUE(std::regex_match(record.value("parsed", ""), std::regex(kRFC3339UTC))) << record;
}

void ExpectNoReaderLines(const ProcResult& r) {
  for (const auto& j : r.JSONLines()) EXPECT_FALSE(j.contains("scrapper")) << j;
}

void ExpectOwnLine(const ProcResult& r, const std::string& msg,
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

void ExpectFirstAttemptSucceeded(const ProcResult& r, const std::string& who) {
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

std::string ExpectRetrySucceeded(const ProcResult& r, const std::string& who) {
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

void ExpectAddedOnce(Crawl& c, const Reading& want) {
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

void ExpectChanged(Crawl& c, size_t count, const Reading& before, const Reading& after) {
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

std::vector<std::string> ExpectBothAttemptsFailed(Crawl& c, const ProcResult& r,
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
