// Faults the crawler must survive, each provoked for real while the binary
// runs: a browser or the driver killed, a page server that hangs, fails or
// cuts the body short, the bus gone, the database locked or full, and
// signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pub/fake_bus.h"
#include "pub/pub.h"
#include "reliability/harness.h"
#include "testutil/contract.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace reliability {
namespace {

using testutil::Crawl;
using testutil::HttpServer;
using testutil::ProcResult;
using namespace std::chrono_literals;

const char* kChromium = "/usr/lib/chromium/";
const std::string kBcdBuySpan = "<span id=\"actualPurchaseValue\" class=\"valor\">";

// The central bank page with its buy figure hidden: the reader waits up to
// 90 s for it to show. With `reveal_ms` a script shows it after that long.
// Once loaded (the reader is then past its navigation, in that wait) it
// asks for kBcdLoaded.
const char kBcdLoaded[] = "/bcd/loaded";
std::string HiddenBcdPage(int reveal_ms = -1) {
  std::string page = Replaced(
      SamplePage("bcd"), kBcdBuySpan,
      "<span id=\"actualPurchaseValue\" class=\"valor\" style=\"display:none\">");
  page = Replaced(page, "</body>",
                  "<script>addEventListener('load', function () { fetch('" +
                      std::string(kBcdLoaded) + "'); });</script></body>");
  if (reveal_ms >= 0) {
    page = Replaced(page, "</body>",
                       "<script>setTimeout(function () {"
                       " document.getElementById('actualPurchaseValue').style.display = '';"
                       " }, " + std::to_string(reveal_ms) + ");</script></body>");
  }
  return page;
}

void KillAll(const std::vector<pid_t>& pids, int sig) {
  for (pid_t p : pids) kill(p, sig);
}

int ExecutedErrors(const ProcResult& r) {
  for (const auto& j : r.JSONLines()) {
    if (j.value("msg", "") == "executed") return j.value("errors", -1);
  }
  return -1;
}

// What every failed run must leave: valid JSON lines, both attempts
// counted, the final line, exit 1, and no process.
void ExpectFailedTask(const ProcResult& r, const Tag& tag) {
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(ExecutedErrors(r), 2) << Describe(r);
  EXPECT_EQ(LastLine(r).value("msg", ""), "task executed with errors") << Describe(r);
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
}

void ExpectSucceeded(const ProcResult& r, int errors) {
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(ExecutedErrors(r), errors) << Describe(r);
  EXPECT_EQ(LastLine(r).value("msg", ""), "SUCCESS - task executed") << Describe(r);
}

TEST(BrowserFaults, ChromiumKilledMidReadRetriesOnFirefox) {
  Crawl crawl;
  Tag tag;
  std::atomic<bool> killed{false};
  const std::string hidden = HiddenBcdPage();
  const std::string sample = SamplePage("bcd");
  crawl.pages().Handle("/bcd/slow.html", [&](const HttpServer::Request&) {
    return HttpServer::Response{200, killed ? sample : hidden};
  });
  auto child = StartCrawler(crawl, tag, "bcd", {{"BCD", crawl.url("/bcd/slow.html")}});
  ASSERT_TRUE(WaitForHit(crawl.pages(), kBcdLoaded));  // the reader waits for the figure
  const std::vector<pid_t> chromium = tag.Processes(kChromium);
  ASSERT_FALSE(chromium.empty()) << "no Chromium process under the crawler";
  killed = true;
  KillAll(chromium, SIGKILL);
  const ProcResult r = WaitCrawler(*child, tag, 4min);

  ExpectSucceeded(r, 1);
  EXPECT_FALSE(LinesAtLevel(r, "ERROR").empty());
  EXPECT_EQ(crawl.pages().hits("/bcd/slow.html"), 2);
  // One whole record: nothing of the failed attempt is left in the store.
  EXPECT_EQ(StoredReadings(crawl.db_path()),
            (std::vector<Reading>{{"banco central dominicano", "bcd", 58.6012, 59.1234}}));
  EXPECT_EQ(QueryNumber(crawl.db_path(), "SELECT count(*) FROM institutions"), 1);
  const auto messages = crawl.JSONMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["message"], "add new institution");
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
}

TEST(BrowserFaults, DriverKilledEndsTheRunWithNothingLeft) {
  Crawl crawl;
  Tag tag;
  crawl.pages().Handle("/bcd/slow.html", [page = HiddenBcdPage()](const HttpServer::Request&) {
    return HttpServer::Response{200, page};
  });
  auto child = StartCrawler(crawl, tag, "bcd", {{"BCD", crawl.url("/bcd/slow.html")}});
  ASSERT_TRUE(WaitForHit(crawl.pages(), kBcdLoaded));
  const std::vector<pid_t> driver = tag.Processes("run-driver");
  ASSERT_EQ(driver.size(), 1u) << "expected one Playwright driver";
  KillAll(driver, SIGKILL);
  // Bounded by the wait the reader was in (90 s), not a hang.
  const ProcResult r = WaitCrawler(*child, tag, 120s);

  EXPECT_EQ(r.signal, 0) << "the crawler hung and was killed: " << Describe(r);
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_FALSE(LinesAtLevel(r, "ERROR").empty()) << Describe(r);
  EXPECT_TRUE(StoredReadings(crawl.db_path()).empty());
  EXPECT_TRUE(crawl.Messages(0).empty());
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
}

// A loopback server that answers every request with a whole header and only
// the first `sent` bytes of a body of `body.size()`, then closes.
class CutShortServer {
 public:
  CutShortServer(std::string body, size_t sent) : body_(std::move(body)), sent_(sent) {
    fd_ = testutil::ListenOnLoopback(&port_);
    if (fd_ < 0) throw std::runtime_error("no loopback port to serve on");
    thread_ = std::thread([this] { Serve(); });
  }
  ~CutShortServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bhd/"; }
  int hits() const { return hits_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q = {c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, n);
      }
      if (req.rfind("GET /bhd/ ", 0) == 0) ++hits_;
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                              "Content-Length: " + std::to_string(body_.size()) +
                              "\r\nConnection: close\r\n\r\n" + body_.substr(0, sent_);
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  std::string body_;
  size_t sent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::thread thread_;
};

// The reader's own failure (its error as the runner's ERROR line), both
// attempts, nothing stored or sent.
void ExpectReaderFailure(const ProcResult& r, Crawl& crawl, const Tag& tag,
                         const std::vector<std::string>& reader_errors) {
  ExpectFailedTask(r, tag);
  bool found = false;
  for (const auto& j : r.JSONLines()) {
    if (j.value("level", "") != "ERROR") continue;
    for (const std::string& e : reader_errors) {
      if (j.value("msg", "").rfind(e, 0) == 0) found = true;
    }
  }
  EXPECT_TRUE(found) << "none of the reader's errors was logged: " << Describe(r);
  EXPECT_TRUE(StoredReadings(crawl.db_path()).empty());
  EXPECT_TRUE(crawl.Messages(0).empty());
}

// Costs the central bank's 90 s navigation timeout on both attempts.
TEST(PageServerFaults, NeverAnsweringIsBoundedByTheNavigationTimeout) {
  Crawl crawl;
  Tag tag;
  crawl.pages().Hang("/bcd/hang.html");
  const ProcResult r =
      WaitCrawler(*StartCrawler(crawl, tag, "bcd", {{"BCD", crawl.url("/bcd/hang.html")}}), tag, 6min);
  ExpectReaderFailure(r, crawl, tag, {"Timeout"});
  int navigation_errors = 0;
  for (const auto& j : r.JSONLines()) {
    if (j.value("msg", "") == "could not get info" && j.value("scrapper", "") == "bcd") {
      ++navigation_errors;
    }
  }
  EXPECT_EQ(navigation_errors, 2) << Describe(r);
}

TEST(PageServerFaults, ServerErrorGivesTheReadersError) {
  Crawl crawl;
  Tag tag;
  crawl.pages().Handle("/bhd/500.html", [](const HttpServer::Request&) {
    return HttpServer::Response{500, "<html><body><h1>Internal Server Error</h1></body></html>"};
  });
  const ProcResult r =
      WaitCrawler(*StartCrawler(crawl, tag, "bhd", {{"BHD", crawl.url("/bhd/500.html")}}), tag, 5min);
  ExpectReaderFailure(r, crawl, tag, {"bhd: institution not parsed: &{banco hipotecario dominicano 0 0 bhd "});
  EXPECT_EQ(crawl.pages().hits("/bhd/500.html"), 2);
}

// Chromium never reaches the load state on such a page (the navigation
// timeout ends the attempt); Firefox reports the short transfer at once.
TEST(PageServerFaults, BodyCutShortGivesTheReadersError) {
  Crawl crawl;
  Tag tag;
  const std::string page = SamplePage("bhd");
  const size_t cut = page.find("<div class=\"field_group\">");
  ASSERT_NE(cut, std::string::npos);
  CutShortServer server(page, cut);
  const ProcResult r = WaitCrawler(*StartCrawler(crawl, tag, "bhd", {{"BHD", server.url()}}), tag, 5min);
  ExpectReaderFailure(r, crawl, tag,
                      {"bhd: institution not parsed: &{banco hipotecario dominicano 0 0 bhd ",
                       "could not get info"});
  EXPECT_EQ(server.hits(), 2);
}

// The APAP page with `buy` as its buy figure text.
std::string ApaPage(const std::string& buy) {
  return Replaced(SamplePage("apa"), "<span id=\"currency-buy-USD\">RD$ 58.50</span>",
                     "<span id=\"currency-buy-USD\">RD$ " + buy + "</span>");
}

// Pages served from a temporary directory, so that a test can change the
// figures between runs.
struct ApaFixture {
  testutil::TempDir pages;
  Crawl crawl{pages.path()};
  Tag tag;

  ProcResult Run(const std::string& buy, const testutil::EnvChanges& env = {},
                 const std::vector<std::string>& prefix = {}) {
    WritePage(pages.path(), "apa", ApaPage(buy));
    testutil::EnvChanges all = {{"APA", crawl.url("/apa/sample.html")}};
    for (const auto& [k, v] : env) all[k] = v;
    ProcResult r = WaitCrawler(*StartCrawler(crawl, tag, "apa", all, prefix), tag, 5min);
    EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
    return r;
  }
};

const std::string kApap = "asociacion popular de ahorros y prestamos";

Reading ApaRow(double buy) { return {kApap, "apap", buy, 59.1}; }

// The bus away for a run: the change is stored, its message is kept
// pending with one WARN line, and the next run with the bus back sends it
// before its own.
TEST(BusFaults, NatsStoppedBetweenRunsStoresAndSendsWhenBack) {
  ApaFixture f;
  ProcResult r1 = f.Run("58.50");
  ExpectSucceeded(r1, 0);
  ASSERT_EQ(f.crawl.Messages(1).size(), 1u);

  f.crawl.nats().Stop();
  ProcResult r2 = f.Run("58.60");
  ExpectSucceeded(r2, 0);
  EXPECT_TRUE(LinesAtLevel(r2, "ERROR").empty()) << Describe(r2);
  const auto warned = LinesAtLevel(r2, "WARN");
  ASSERT_EQ(warned.size(), 1u) << Describe(r2);
  EXPECT_EQ(warned[0].value("msg", ""), "message kept pending");
  EXPECT_EQ(warned[0].value("name", ""), kApap);
  EXPECT_EQ(warned[0].value("error", ""),
            f.crawl.nats().url() + ": No server available for connection");
  EXPECT_EQ(StoredReadings(f.crawl.db_path()),
            (std::vector<Reading>{ApaRow(58.5), ApaRow(58.6)}));
  EXPECT_EQ(QueryNumber(f.crawl.db_path(), "SELECT count(*) FROM pending_messages"), 1);

  f.crawl.nats().Start();
  testutil::Subscriber sub(f.crawl.nats().port(), pub::kSubject);
  ProcResult r3 = f.Run("58.70");
  ExpectSucceeded(r3, 0);
  EXPECT_TRUE(LinesAtLevel(r3, "WARN").empty()) << Describe(r3);
  const std::vector<std::string> received = sub.Wait(2);
  testutil::ExpectFollowContract(received);
  const auto sent = ParseAll(received);
  ASSERT_EQ(sent.size(), 2u);
  // The message the bus missed, then the run's own, which compares with
  // the figure stored without a bus.
  EXPECT_EQ(sent[0]["data"]["after"]["compra"], 58.6);
  EXPECT_EQ(sent[1]["message"], "change registered");
  EXPECT_EQ(sent[1]["data"]["before"]["compra"], 58.6);
  EXPECT_EQ(sent[1]["data"]["after"]["compra"], 58.7);
  EXPECT_EQ(StoredReadings(f.crawl.db_path()).size(), 3u);
  EXPECT_EQ(QueryNumber(f.crawl.db_path(), "SELECT count(*) FROM pending_messages"), 0);
}

// A general table of its first three rows.
std::string ShortGeneralTable() {
  const std::string page = SamplePage("inf");
  const size_t body = page.find("<tbody>\n") + 8;
  size_t end = body;
  for (int i = 0; i < 3; ++i) end = page.find("</tr>\n", end) + 6;
  return page.substr(0, body) + page.substr(body, end - body) +
         page.substr(page.find("      </tbody>"));
}

class SilentBus : public ::testing::TestWithParam<pub::BusShape> {};

// A bus that does not answer as a server should: the run ends as usual,
// every row is stored, each message is kept pending with a WARN line, and
// a server that kept the run waiting is not tried again by the later
// records. The next run, with a real bus, sends them all.
TEST_P(SilentBus, CostsOneWaitAndTheNextRunSends) {
  testutil::TempDir pages;
  WritePage(pages.path(), "inf", ShortGeneralTable());
  Crawl crawl(pages.path());
  Tag tag;
  pub::FakeBus bus(GetParam());
  const auto start = std::chrono::steady_clock::now();
  const ProcResult r = WaitCrawler(
      *StartCrawler(crawl, tag, std::nullopt,
                    {{"GENERAL", crawl.url("/inf/sample.html")}, {"NATSURI", bus.url()}}),
      tag, 5min);
  RecordProperty("seconds", std::to_string(std::chrono::duration<double>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()));
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(LastLine(r).value("msg", ""), "SUCCESS - task executed") << Describe(r);
  EXPECT_EQ(QueryNumber(crawl.db_path(), "SELECT count(*) FROM histories"), 3);
  // Only a server that refuses at once is tried again.
  EXPECT_EQ(bus.accepted(), GetParam() == pub::BusShape::kClosesAfterInfo ? 3 : 1);
  const auto warned = LinesAtLevel(r, "WARN");
  EXPECT_EQ(warned.size(), 3u) << Describe(r);
  for (const nlohmann::json& w : warned) {
    EXPECT_EQ(w.value("msg", ""), "message kept pending");
    EXPECT_EQ(w.value("error", "").rfind(bus.url() + ": ", 0), 0u) << w.dump();
  }
  EXPECT_EQ(QueryNumber(crawl.db_path(), "SELECT count(*) FROM pending_messages"), 3);
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();

  const ProcResult next = WaitCrawler(
      *StartCrawler(crawl, tag, std::nullopt, {{"GENERAL", crawl.url("/inf/sample.html")}}),
      tag, 5min);
  EXPECT_EQ(next.exit_code, 0) << Describe(next);
  EXPECT_EQ(crawl.Messages(3).size(), 3u);
  EXPECT_EQ(QueryNumber(crawl.db_path(), "SELECT count(*) FROM pending_messages"), 0);
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
}

INSTANTIATE_TEST_SUITE_P(Shapes, SilentBus, ::testing::ValuesIn(pub::kAllBusShapes),
                         [](const ::testing::TestParamInfo<pub::BusShape>& i) {
                           return std::string(pub::ShapeName(i.param));
                         });

TEST(StoreFaults, LockedDatabaseFailsCleanlyAndTheNextRunStores) {
  ApaFixture f;
  const std::string dburi = f.crawl.db_path() + "?_pragma=busy_timeout(1000)";
  ExpectSucceeded(f.Run("58.50", {{"DBURI", dburi}}), 0);

  // Another writer holds the write lock for the whole run.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(f.crawl.db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ProcResult locked = f.Run("58.60", {{"DBURI", dburi}});
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_EQ(locked.exit_code, 1) << Describe(locked);
  // The engine's message as it stands.
  EXPECT_EQ(LastLine(locked).value("error", ""), "database is locked") << Describe(locked);
  EXPECT_EQ(StoredReadings(f.crawl.db_path()), (std::vector<Reading>{ApaRow(58.5)}));
  EXPECT_EQ(QueryNumber(f.crawl.db_path(), "SELECT count(*) FROM institutions"), 1);

  ExpectSucceeded(f.Run("58.60", {{"DBURI", dburi}}), 0);
  EXPECT_EQ(StoredReadings(f.crawl.db_path()),
            (std::vector<Reading>{ApaRow(58.5), ApaRow(58.6)}));
  EXPECT_EQ(IntegrityCheck(f.crawl.db_path()), "ok");
}

// The file is made 64 MiB big before the crawler first uses it, so that its
// own tables land beyond that mark; a file-size limit at the mark then
// fails every write to them, as a full disk would, while the browsers'
// small profile files stay writable.
TEST(StoreFaults, FullDiskFailsCleanlyAndLosesNothing) {
  ApaFixture f;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(f.crawl.db_path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE filler(b); INSERT INTO filler "
                           "VALUES (zeroblob(64 * 1024 * 1024));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const auto limit = std::filesystem::file_size(f.crawl.db_path());
  ExpectSucceeded(f.Run("58.50"), 0);
  ASSERT_GT(std::filesystem::file_size(f.crawl.db_path()), limit);

  // SIGXFSZ would kill the writer; ignored, the write fails with EFBIG
  // instead. The ignored disposition is inherited through exec.
  const std::string fsize = std::to_string(limit);
  ProcResult full = f.Run(
      "58.60", {},
      {"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=" + fsize + ":" + fsize + " \"$@\"",
       "sh"});
  EXPECT_EQ(full.signal, 0) << Describe(full);
  EXPECT_EQ(full.exit_code, 1) << Describe(full);
  // The engine's own words reach the log.
  bool said = false;
  for (const auto& j : full.JSONLines()) {
    if (j.value("level", "") != "ERROR") continue;
    said |= (j.value("msg", "") + j.value("error", "")).find("disk") != std::string::npos;
  }
  EXPECT_TRUE(said) << Describe(full);
  EXPECT_EQ(IntegrityCheck(f.crawl.db_path()), "ok");
  EXPECT_EQ(StoredReadings(f.crawl.db_path()),
            (std::vector<Reading>{ApaRow(58.5)}));

  ExpectSucceeded(f.Run("58.60"), 0);
  EXPECT_EQ(StoredReadings(f.crawl.db_path()),
            (std::vector<Reading>{ApaRow(58.5), ApaRow(58.6)}));
  EXPECT_EQ(IntegrityCheck(f.crawl.db_path()), "ok");
}

class SignalDuringRun : public ::testing::TestWithParam<int> {};

TEST_P(SignalDuringRun, RunGoesOnToItsNormalEnd) {
  Crawl crawl;
  Tag tag;
  crawl.pages().Handle("/bcd/slow.html", [page = HiddenBcdPage(4000)](const HttpServer::Request&) {
    return HttpServer::Response{200, page};
  });
  auto child = StartCrawler(crawl, tag, "bcd", {{"BCD", crawl.url("/bcd/slow.html")}});
  ASSERT_TRUE(WaitForHit(crawl.pages(), kBcdLoaded));
  child->Signal(GetParam());
  std::this_thread::sleep_for(200ms);
  child->Signal(GetParam());
  const ProcResult r = WaitCrawler(*child, tag, 4min);

  // The first attempt was not disturbed: no retry.
  ExpectSucceeded(r, 0);
  EXPECT_EQ(crawl.pages().hits("/bcd/slow.html"), 1);
  EXPECT_EQ(StoredReadings(crawl.db_path()).size(), 1u);
  EXPECT_EQ(crawl.Messages(1).size(), 1u);
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringRun, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(sigabbrev_np(i.param));
                         });

}  // namespace
}  // namespace reliability
