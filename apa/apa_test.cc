// The APAP reader through the real crawler: real browsers on a loopback
// page, a real SQLite file and a real nats-server.
#include <atomic>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "testutil/e2e.h"

namespace {

using nlohmann::json;
using testutil::Crawl;
using testutil::LinesWithMsg;

const char kName[] = "asociacion popular de ahorros y prestamos";

std::string Sample() { return testutil::ReadFile(testutil::SourceDir() + "/apa/sample.html"); }

// The sample page with one piece of it replaced.
std::string Variant(const std::string& from, const std::string& to) {
  std::string page = Sample();
  size_t at = page.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) page.replace(at, from.size(), to);
  return page;
}

// Serves `first` to the first request of `path` (the Chromium attempt) and
// `then` to every later one (the retry on Firefox).
void ServeFirstThen(Crawl& c, const std::string& path, std::string first, std::string then) {
  auto n = std::make_shared<std::atomic<int>>(0);
  c.pages().Handle(path, [=](const testutil::HttpServer::Request&) {
    testutil::HttpServer::Response res;
    res.body = n->fetch_add(1) == 0 ? first : then;
    return res;
  });
}

// The lines at level ERROR.
std::vector<json> Errors(const testutil::ProcResult& r) {
  std::vector<json> out;
  for (const json& j : r.JSONLines()) {
    if (j.value("level", "") == "ERROR") out.push_back(j);
  }
  return out;
}

const std::regex kRFC3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)");

// The run read 58.50 / 59.10 and wrote the "parsed" line for it.
void ExpectParsedLine(const testutil::ProcResult& r, int times) {
  auto parsed = LinesWithMsg(r, "parsed");
  ASSERT_EQ(parsed.size(), static_cast<size_t>(times)) << r.out;
  // Field order: the derived "scrapper" first, then the record in its JSON form.
  EXPECT_NE(r.out.find(R"("level":"INFO","msg":"parsed","scrapper":"apap","value":{"name":")" +
                       std::string(kName) + R"(","compra":58.5,"venta":59.1,"parser":"apap","parsed":")"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::regex_match(parsed[0]["value"]["parsed"].get<std::string>(), kRFC3339));
}

TEST(ApaCrawl, FirstSightingThenSameFiguresThenChange) {
  Crawl c;
  auto r = c.Run("apa", {{"APA", c.url("/apa/sample.html")}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectParsedLine(r, 1);
  auto done = LinesWithMsg(r, "executed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["parser"], "apa");
  EXPECT_EQ(done[0]["errors"], 0);
  auto success = LinesWithMsg(r, "SUCCESS - task executed");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(success[0]["name"], "apa");
  EXPECT_EQ(r.JSONLines().back()["msg"], "SUCCESS - task executed");

  auto inst = c.Institutions();
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(inst[0][1], kName);
  auto hist = c.Histories();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0][1], inst[0][0]);
  EXPECT_EQ(hist[0][2], "58.5");
  EXPECT_EQ(hist[0][3], "59.1");
  EXPECT_EQ(hist[0][4], "apap");

  auto msgs = c.JSONMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["message"], "add new institution");
  EXPECT_EQ(msgs[0]["data"]["before"], json::parse(R"({"name":"","parsed":"0001-01-01T00:00:00Z"})"));
  json after = msgs[0]["data"]["after"];
  EXPECT_EQ(after["name"], kName);
  EXPECT_EQ(after["compra"], 58.5);
  EXPECT_EQ(after["venta"], 59.1);
  EXPECT_EQ(after["parser"], "apap");
  EXPECT_TRUE(msgs[0]["error"].is_null());

  // The same figures again: nothing new anywhere.
  r = c.Run("apa", {{"APA", c.url("/apa/sample.html")}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectParsedLine(r, 1);
  EXPECT_EQ(c.Institutions().size(), 1u);
  EXPECT_EQ(c.Histories().size(), 1u);
  EXPECT_EQ(c.Messages().size(), 1u);

  // A new buy figure: one more history row and a "change registered".
  c.pages().Handle("/changed.html", [](const testutil::HttpServer::Request&) {
    testutil::HttpServer::Response res;
    res.body = Variant("RD$ 58.50", "RD$ 58.75");
    return res;
  });
  r = c.Run("apa", {{"APA", c.url("/changed.html")}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(c.Institutions().size(), 1u);
  hist = c.Histories();
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[1][2], "58.75");
  EXPECT_EQ(hist[1][3], "59.1");
  msgs = c.JSONMessages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]["message"], "change registered");
  EXPECT_EQ(msgs[1]["data"]["before"]["compra"], 58.5);
  EXPECT_EQ(msgs[1]["data"]["after"]["compra"], 58.75);
  EXPECT_EQ(msgs[1]["data"]["after"]["venta"], 59.1);
}

// A buy figure without digits fails the attempt with the record printed in
// the error; the retry on Firefox reads the real page.
TEST(ApaCrawl, ZeroBuyFigureFailsThenFirefoxReads) {
  Crawl c;
  ServeFirstThen(c, "/apa.html", Variant("RD$ 58.50", "RD$ --"), Sample());
  auto r = c.Run("apa", {{"APA", c.url("/apa.html")}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  auto errors = Errors(r);
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_EQ(errors[0]["parser"], "apa");
  EXPECT_TRUE(std::regex_match(
      errors[0]["msg"].get<std::string>(),
      std::regex(R"(apa: institution not parsed: &\{asociacion popular de ahorros y prestamos 0 59\.1 apap )"
                 R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC\})")))
      << errors[0]["msg"];
  ExpectParsedLine(r, 1);  // only the Firefox attempt got that far
  EXPECT_EQ(LinesWithMsg(r, "executed")[0]["errors"], 1);
  EXPECT_EQ(LinesWithMsg(r, "SUCCESS - task executed").size(), 1u);
  ASSERT_EQ(c.Histories().size(), 1u);
  EXPECT_EQ(c.Histories()[0][2], "58.5");
  EXPECT_EQ(c.Messages().size(), 1u);
}

TEST(ApaCrawl, RefusedAddressFailsBothAttempts) {
  Crawl c;
  auto r = c.Run("apa", {{"APA", "http://127.0.0.1:1/"}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto nav = LinesWithMsg(r, "could not get info");
  ASSERT_EQ(nav.size(), 2u) << r.out;
  for (const json& j : nav) {
    EXPECT_EQ(j["level"], "ERROR");
    EXPECT_FALSE(j["error"].get<std::string>().empty());
  }
  EXPECT_NE(r.out.find(R"("msg":"could not get info","scrapper":"apap","error":")"), std::string::npos);
  EXPECT_EQ(LinesWithMsg(r, "executed")[0]["errors"], 2);
  auto last = r.JSONLines().back();
  EXPECT_EQ(last["msg"], "task executed with errors");
  EXPECT_EQ(last["error"], nav[1]["error"]);
  EXPECT_TRUE(c.Histories().empty());
  EXPECT_TRUE(c.Institutions().empty());
  EXPECT_TRUE(c.Messages().empty());
}

// Neither the wait for the button nor the click is looked at: without the
// button both run out of time silently and the figures are read anyway.
TEST(ApaCrawl, MissingButtonStillReadsFigures) {
  Crawl c;
  ServeFirstThen(c, "/apa.html", Variant("id=\"exchangesRates\"", "id=\"otherButton\""),
                 Sample());
  auto r = c.Run("apa", {{"APA", c.url("/apa.html")}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Errors(r).empty()) << r.out;
  ExpectParsedLine(r, 1);
  EXPECT_EQ(LinesWithMsg(r, "executed")[0]["errors"], 0);
  EXPECT_EQ(c.Histories().size(), 1u);
}

TEST(ApaCrawl, MissingBuyElementFailsThenFirefoxReads) {
  Crawl c;
  ServeFirstThen(c, "/apa.html", Variant("id=\"currency-buy-USD\"", "id=\"currency-buy-XXX\""),
                 Sample());
  auto r = c.Run("apa", {{"APA", c.url("/apa.html")}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto failed = LinesWithMsg(r, "could not get compra str");
  ASSERT_EQ(failed.size(), 1u) << r.out;
  EXPECT_EQ(failed[0]["scrapper"], "apap");
  EXPECT_FALSE(failed[0]["err"].get<std::string>().empty());
  EXPECT_TRUE(LinesWithMsg(r, "could not get venta string").empty());
  EXPECT_EQ(LinesWithMsg(r, "executed")[0]["errors"], 1);
  EXPECT_EQ(c.Histories().size(), 1u);
}

}  // namespace
