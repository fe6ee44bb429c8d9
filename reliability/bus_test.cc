// The bus as consumers rely on it, through the real crawler, a real
// nats-server and a real store: each institution's messages in the order of
// the store when a run died with one of them unconfirmed; a message the
// server can never take dropped without holding the others back; a
// confirmed message never sent again by another run; NATSURI read as the
// client reads it, with its credentials never shown.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "pub/fake_bus.h"
#include "pub/pub.h"
#include "reliability/harness.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace reliability {
namespace {

using testutil::Crawl;
using testutil::HttpServer;
using testutil::ProcResult;
using namespace std::chrono_literals;

const char kApap[] = "asociacion popular de ahorros y prestamos";
const char kApaBuy[] = "<span id=\"currency-buy-USD\">RD$ 58.50</span>";
const char kApaPath[] = "/bus/apa.html";
const char kPending[] = "SELECT count(*) FROM pending_messages";

std::string ApaPage(const std::string& buy) {
  return Replaced(SamplePage("apa"), kApaBuy,
                  std::string("<span id=\"currency-buy-USD\">RD$ ") + buy + "</span>");
}

// A page whose body the test changes between runs.
class Page {
 public:
  Page(HttpServer& pages, const std::string& path, std::string body) : body_(std::move(body)) {
    pages.Handle(path, [this](const HttpServer::Request&) {
      std::lock_guard<std::mutex> lock(mu_);
      return HttpServer::Response{200, body_};
    });
  }
  void Set(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    body_ = std::move(body);
  }

 private:
  std::mutex mu_;
  std::string body_;
};

void Exec(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  sqlite3_free(err);
  sqlite3_close(db);
}

void ExpectRan(const ProcResult& r, int exit_code = 0) {
  EXPECT_EQ(r.signal, 0) << Describe(r);
  EXPECT_EQ(r.exit_code, exit_code) << Describe(r);
}

// The lines that say a message did not go out.
std::vector<nlohmann::json> BusTrouble(const ProcResult& r) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& j : r.JSONLines()) {
    const std::string msg = j.value("msg", "");
    if (msg == "message kept pending" || msg == "pending messages kept" ||
        msg == "NATSURI cannot be used" || msg == "pending messages dropped") {
      out.push_back(j);
    }
  }
  return out;
}

// The buy figures of apa's messages, in the order they arrived.
std::vector<double> BuyFigures(const std::vector<std::string>& payloads) {
  std::vector<double> out;
  for (const nlohmann::json& m : ParseAll(payloads)) out.push_back(m["data"]["after"]["compra"]);
  return out;
}

// A run killed while it waits for the confirmation of change B leaves B
// pending under its lease; a run some seconds later reads change C. C must
// not overtake B: it waits, with the WARN line of a message kept pending,
// and once B's lease ran out the next run sends B, then C.
class KilledBetweenStoringAndConfirming : public testing::TestWithParam<int> {};

TEST_P(KilledBetweenStoringAndConfirming, KeepsEachInstitutionsOrder) {
  Crawl crawl;
  Page page(crawl.pages(), kApaPath, ApaPage("58.50"));
  const testutil::EnvChanges apa = {{"APA", crawl.url(kApaPath)}};
  ExpectRan(crawl.Run("apa", apa));  // A
  ASSERT_EQ(crawl.Messages(1).size(), 1u);

  // B: the server takes the message and never answers its flush.
  page.Set(ApaPage("58.60"));
  pub::FakeBus deaf(pub::BusShape::kPongThenDeaf);
  testutil::EnvChanges to_deaf = apa;
  to_deaf["NATSURI"] = deaf.url();
  Tag tag;
  std::unique_ptr<testutil::Child> child = StartCrawler(crawl, tag, "apa", to_deaf);
  ASSERT_TRUE(WaitCount(crawl.db_path(), kPending, 1));
  child->Signal(SIGKILL);
  const ProcResult killed = WaitCrawler(*child, tag);
  ASSERT_EQ(killed.signal, SIGKILL) << Describe(killed);
  // Killed before it gave the message up: it is still under its lease.
  const long long until =
      Count(crawl.db_path(), "SELECT max(sending_until) FROM pending_messages");
  ASSERT_GT(until, base::Time::Now().UnixSeconds()) << "the run gave B up before it was killed";

  // C, after the parameter's delay.
  std::this_thread::sleep_for(std::chrono::seconds(GetParam()));
  page.Set(ApaPage("58.70"));
  const ProcResult c = crawl.Run("apa", apa);
  ExpectRan(c);
  const std::vector<nlohmann::json> kept = testutil::LinesWithMsg(c, "message kept pending");
  ASSERT_EQ(kept.size(), 1u) << Describe(c);
  EXPECT_EQ(kept[0].value("name", ""), kApap);
  EXPECT_EQ(Count(crawl.db_path(), kPending), 2);

  // B's run is gone for good once its lease ran out.
  while (base::Time::Now().UnixSeconds() <= until) std::this_thread::sleep_for(200ms);
  ExpectRan(crawl.Run("apa", apa));
  EXPECT_EQ(BuyFigures(crawl.Messages(3)), (std::vector<double>{58.5, 58.6, 58.7}));
  std::vector<double> stored;
  for (const Reading& r : StoredReadings(crawl.db_path())) stored.push_back(r.compra);
  EXPECT_EQ(stored, (std::vector<double>{58.5, 58.6, 58.7}));
  EXPECT_EQ(Count(crawl.db_path(), kPending), 0);
}

INSTANTIATE_TEST_SUITE_P(Delays, KilledBetweenStoringAndConfirming, testing::Values(0, 3, 6),
                         [](const testing::TestParamInfo<int>& p) {
                           return std::to_string(p.param) + "s";
                         });

// A row whose name makes a message larger than the server's max_payload (1
// MiB by default): an ERROR line naming it and the size, the message
// dropped, and every other message goes out in the same run on the same
// healthy bus. Messages of that size that an older build left pending go
// the same way and hold nothing back.
TEST(RefusedMessage, HoldsNoOtherBack) {
  Crawl crawl;
  const std::string huge_a(1100000, 'a');
  const std::string huge_b(1100000, 'b');
  std::string table = SamplePage("inf");
  const std::string first_row = "<tr><td><span class=\"logo\"></span><span class=\"nombre\">";
  const size_t at = table.find(first_row);
  ASSERT_NE(at, std::string::npos);
  table.insert(at, first_row + huge_a + "</span></td><td>58.10</td><td>59.10</td></tr>\n" +
                       first_row + huge_b + "</span></td><td>58.20</td><td>59.20</td></tr>\n");
  Page general(crawl.pages(), "/bus/general.html", table);
  const ProcResult r = crawl.Run("inf", {{"GENERAL", crawl.url("/bus/general.html")}});
  ExpectRan(r);
  EXPECT_EQ(crawl.Messages(56).size(), 56u);
  EXPECT_EQ(Count(crawl.db_path(), kPending), 0);
  const std::vector<nlohmann::json> refused = testutil::LinesWithMsg(r, "message refused by the bus");
  ASSERT_EQ(refused.size(), 2u) << Describe(r);
  EXPECT_EQ(refused[0].value("name", ""), huge_a);
  EXPECT_EQ(refused[1].value("name", ""), huge_b);
  EXPECT_GT(refused[0].value("size", 0), 1100000);
  EXPECT_EQ(refused[0]["level"], "ERROR");
  EXPECT_TRUE(BusTrouble(r).empty()) << Describe(r);
  EXPECT_EQ(StoredReadings(crawl.db_path()).size(), 58u);

  // Left by an older build, ahead of apa's messages.
  const std::string today = base::FormatTimestamp(base::Time::Now());
  for (const std::string* name : {&huge_a, &huge_b}) {
    Exec(crawl.db_path(),
         "INSERT INTO pending_messages (parser, name, payload, created, sending_until) "
         "VALUES ('inf', '" + *name + "', '\"" + *name + "\"', '" + today + "', 0)");
  }
  Page page(crawl.pages(), kApaPath, ApaPage("58.50"));
  const testutil::EnvChanges apa = {{"APA", crawl.url(kApaPath)}};
  for (const char* buy : {"58.50", "58.60"}) {
    SCOPED_TRACE(buy);
    page.Set(ApaPage(buy));
    const ProcResult run = crawl.Run("apa", apa);
    ExpectRan(run);
    EXPECT_TRUE(BusTrouble(run).empty()) << Describe(run);
    EXPECT_EQ(Count(crawl.db_path(), kPending), 0);
  }
  const std::vector<std::string> all = crawl.Messages(58);
  ASSERT_EQ(all.size(), 58u);
  EXPECT_EQ(BuyFigures({all[56], all[57]}), (std::vector<double>{58.5, 58.6}));
}

// A run whose first attempt stored and confirmed its messages, then spent
// longer than the old 30 s lease in its retry (a page whose rows come
// late): another run on the same store meanwhile sends none of them again.
// With a deadline the lease lasts as long as the run; without, each is
// forgotten once confirmed.
class SlowRetry : public testing::TestWithParam<const char*> {};

TEST_P(SlowRetry, ConfirmedMessagesGoOutOnce) {
  Crawl crawl;
  const std::string path = "/bus/general.html";
  std::mutex mu;
  std::condition_variable cv;
  int hits = 0;
  bool release = false;
  const std::string table = SamplePage("inf");
  crawl.pages().Handle(path, [&](const HttpServer::Request&) {
    std::lock_guard<std::mutex> lock(mu);
    ++hits;
    cv.notify_all();
    if (hits == 1) return HttpServer::Response{200, table};
    // The retry's page loads at once and its rows come late.
    return HttpServer::Response{
        200, "<!DOCTYPE html><html><body><div id=\"rows\"></div><script>"
             "fetch('/bus/rows').then(r => r.text())"
             ".then(t => { document.getElementById('rows').innerHTML = t; });"
             "</script></body></html>"};
  });
  crawl.pages().Handle("/bus/rows", [&](const HttpServer::Request&) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 100s, [&] { return release; });
    return HttpServer::Response{200, table};
  });
  testutil::EnvChanges env = {{"GENERAL", crawl.url(path)},
                              {"APA", crawl.url("/apa/sample.html")}};
  if (*GetParam() != '\0') env["RUN_TIMEOUT"] = GetParam();
  ExpectRan(crawl.Run("apa", env));
  ASSERT_EQ(crawl.Messages(1).size(), 1u);
  // The first attempt fails on one row, after storing the others.
  testutil::RefuseHistoriesOf(crawl.db_path(), "banreservas");
  Tag tag;
  std::unique_ptr<testutil::Child> slow = StartCrawler(crawl, tag, "inf", env);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 3min, [&] { return hits > 1; })) << "no retry";
  }
  EXPECT_EQ(crawl.Messages(56).size(), 56u);
  // The retry takes longer than the old 30 s lease of every message the
  // first attempt stored: that is the case.
  std::this_thread::sleep_for(31s);
  const ProcResult other = crawl.Run("apa", env);
  ExpectRan(other);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  const ProcResult first = WaitCrawler(*slow, tag);
  ExpectRan(first, 1);
  EXPECT_EQ(crawl.pages().hits("/bus/rows"), 1);

  std::map<std::string, int> seen;
  for (const std::string& p : crawl.Messages(0)) ++seen[p];
  EXPECT_EQ(seen.size(), 56u);
  for (const auto& [payload, n] : seen) EXPECT_EQ(n, 1) << payload;
}

INSTANTIATE_TEST_SUITE_P(Deadlines, SlowRetry, testing::Values("", "600"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           return *p.param ? std::string("RunTimeout") + p.param
                                           : std::string("NoRunTimeout");
                         });

// NATSURI as the client takes it: a path or a trailing "/" after the port,
// a password holding a comma. One the client cannot use is refused with
// its credentials hidden whole, in every line.
TEST(NatsUri, WhatTheClientTakesDelivers) {
  testutil::TempDir dir;
  const std::string conf = dir.File("auth.conf");
  testutil::WriteFile(conf,
                      "authorization { users = [ { user: rc, password: \"Sec,retPart9\" },"
                      " { user: reader, password: unused } ] }\n"
                      "no_auth_user: reader\n");
  testutil::NatsServer server({"-c", conf});
  testutil::Subscriber sub(server.port(), pub::kSubject);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string natsuri;
    std::string refused;  // the ERROR line's "error"; empty: delivered
  };
  const Case cases[] = {
      {"nats://" + host + "/", ""},
      {"nats://" + host + "/x", ""},
      {"nats://rc:Sec,retPart9@" + host, ""},
      {"nats://rc:Sec,retPart9@" + host + "/,nats://" + host, ""},
      {"nats://rc:Sec,retPart9@" + host + ",nats://h:notaport",
       "\"nats://***@" + host + ",nats://h:notaport\": entry 2 of 2 has the bad port \"notaport\""},
      {"nats://rc:Sec,retPart9@" + host + "?x",
       "\"nats://***@" + host + "?x\": entry 1 of 1 has the bad port \"" +
           std::to_string(server.port()) + "?x\""},
  };
  size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.natsuri);
    Crawl crawl;
    const ProcResult r = crawl.Run("apa", {{"APA", crawl.url("/apa/sample.html")},
                                          {"NATSURI", c.natsuri}});
    ExpectRan(r);
    EXPECT_EQ(r.out.find("retPart9"), std::string::npos) << Describe(r);
    EXPECT_EQ(r.err.find("retPart9"), std::string::npos) << Describe(r);
    EXPECT_EQ(r.out.find("Sec,"), std::string::npos) << Describe(r);
    EXPECT_EQ(r.out.find("\"Sec\""), std::string::npos) << Describe(r);
    const std::vector<nlohmann::json> errors = BusTrouble(r);
    if (c.refused.empty()) {
      EXPECT_TRUE(errors.empty()) << Describe(r);
      EXPECT_EQ(Count(crawl.db_path(), kPending), 0);
      EXPECT_EQ(sub.Wait(++delivered).size(), delivered);
    } else {
      ASSERT_EQ(errors.size(), 2u) << Describe(r);  // and its message kept pending
      EXPECT_EQ(errors[0]["msg"], "NATSURI cannot be used");
      EXPECT_EQ(errors[0]["error"], c.refused);
      EXPECT_EQ(Count(crawl.db_path(), kPending), 1);
    }
  }
  EXPECT_EQ(sub.Settle().size(), delivered);
}

}  // namespace
}  // namespace reliability
