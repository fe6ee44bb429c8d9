#include "testutil/e2e.h"

#include <cstdlib>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include "pub/pub.h"
#include "testutil/contract.h"

namespace testutil {

// Members are initialised in the order the class declares them, so nats_ has to stand before sub_
// and dir_ before db_path_.
Crawl::Crawl(const std::string& page_root)
    : sub_(nats_.port(), pub::kSubject),
      pages_(page_root),
      db_path_(dir_.File("rates.db")) {}

ProcResult Crawl::Run(const std::optional<std::string>& who, const EnvChanges& env,
                      std::chrono::milliseconds timeout) {
  EnvChanges all = {{"DBURI", db_path_}, {"NATSURI", nats_.url()}, {"WHO", who}};
  // Entries in env win over the three defaults. A test that passes its own DBURI must query that
  // file itself, as Institutions and Histories read db_path_.
  for (const auto& [k, v] : env) all[k] = v;
  return testutil::Run({CrawlerBinary()}, all, timeout);
}

std::vector<std::string> Crawl::Messages(size_t expected) {
  // The run that published has ended by now; the wait only covers the hop
  // from the server to the subscriber.
  std::vector<std::string> got =
      expected > 0 ? sub_.Wait(expected, std::chrono::seconds(30)) : sub_.Settle();
  ExpectFollowContract(got);
  return got;
}

std::vector<nlohmann::json> Crawl::JSONMessages(size_t expected) {
  return ParseAll(Messages(expected));
}

std::vector<std::vector<std::string>> Crawl::Institutions() {
  return Query(db_path_, "SELECT id, name, short_name, created FROM institutions ORDER BY id");
}

std::vector<std::vector<std::string>> Crawl::Histories() {
  return Query(db_path_,
               "SELECT id, name_id, compra, venta, parser, parsed FROM histories ORDER BY id");
}

std::vector<nlohmann::json> LinesWithMsg(const ProcResult& r, const std::string& msg) {
  std::vector<nlohmann::json> out;
  for (const auto& j : r.JSONLines()) {
    if (j.value("msg", "") == msg) out.push_back(j);
  }
  return out;
}

std::vector<nlohmann::json> LinesAtLevel(const ProcResult& r, const std::string& level) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& j : r.JSONLines()) {
    if (j.value("level", "") == level) out.push_back(j);
  }
  return out;
}

nlohmann::json LastLine(const ProcResult& r) {
  const std::vector<nlohmann::json> lines = r.JSONLines();
  EXPECT_FALSE(lines.empty()) << "no output";
  return lines.empty() ? nlohmann::json::object() : lines.back();
}

std::vector<nlohmann::json> ParseAll(const std::vector<std::string>& payloads) {
  std::vector<nlohmann::json> out;
  for (const std::string& p : payloads) {
    // The false turns off exceptions: bad JSON gives a discarded value, which is still added so
    // that indexes match the payloads.
    auto j = nlohmann::json::parse(p, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON on the bus: " << p.substr(0, 200);
    out.push_back(j);
  }
  return out;
}

std::string SamplePage(const std::string& module) {
  const std::string page = ReadFile(SourceDir() + "/" + module + "/sample.html");
  EXPECT_FALSE(page.empty()) << "no sample page for " << module;
  return page;
}

std::string Replaced(std::string page, const std::string& from, const std::string& to) {
  const size_t at = page.find(from);
  EXPECT_NE(at, std::string::npos) << "not in the page: " << from;
  // Only the first occurrence changes.
  if (at != std::string::npos) page.replace(at, from.size(), to);
  return page;
}

void PrintTo(const Reading& r, std::ostream* os) {
  *os << "{" << r.name << " " << r.parser << " " << r.compra << " " << r.venta << "}";
}

void RefuseHistoriesOf(const std::string& db_path, const std::string& name) {
  sqlite3* db = nullptr;
  // ASSERT_EQ returns from this function alone; the caller carries on.
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  // Dropping the trigger first lets a later call move the refusal to another name; one name is
  // refused at a time.
  const std::string sql =
      "DROP TRIGGER IF EXISTS refuse;"
      "CREATE TRIGGER refuse BEFORE INSERT ON histories "
      "WHEN (SELECT name FROM institutions WHERE id = NEW.name_id) = '" + name +
      "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  sqlite3_free(err);
  sqlite3_close(db);
}

std::vector<Reading> StoredReadings(const std::string& db_path) {
  std::vector<Reading> out;
  for (const auto& row : Query(db_path,
                               "SELECT i.name, h.parser, h.compra, h.venta FROM histories h "
                               "JOIN institutions i ON i.id = h.name_id ORDER BY h.id")) {
    // Query returns text, so both rates are converted here.
    out.push_back({row[0], row[1], std::strtod(row[2].c_str(), nullptr),
                   std::strtod(row[3].c_str(), nullptr)});
  }
  return out;
}

Pushgateway::Pushgateway()
    : port_(FreePort()),
      child_({"/usr/bin/prometheus-pushgateway",
              "--web.listen-address=127.0.0.1:" + std::to_string(port_),
              "--persistence.file=" + dir_.File("pushgateway.data")},
             {}) {
  for (int i = 0; i < 100 && Text().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string Pushgateway::Text() const {
  httplib::Client client("127.0.0.1", port_);
  if (auto res = client.Get("/metrics"); res && res->status == 200) return res->body;
  return "";
}

}  // namespace testutil
