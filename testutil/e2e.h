// One end-to-end crawl through the real binary: a fresh SQLite file, a real
// nats-server with a subscriber on the change subject, and a loopback page
// server.
#ifndef TESTUTIL_E2E_H_
#define TESTUTIL_E2E_H_

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil/testutil.h"

namespace testutil {

class Crawl {
 public:
  // Pages are served from `page_root` (default: the source tree, so a
  // reader's sample page is at url("/<module>/sample.html")).
  explicit Crawl(const std::string& page_root = SourceDir());

  // Runs the crawler with WHO=`who` (nullopt: unset), DBURI, NATSURI and
  // the changes in `env` (page variables, usually).
  ProcResult Run(const std::optional<std::string>& who, const EnvChanges& env = {},
                 std::chrono::milliseconds timeout = std::chrono::minutes(6));

  std::string url(const std::string& path) const { return pages_.url(path); }
  HttpServer& pages() { return pages_; }
  NatsServer& nats() { return nats_; }
  const std::string& db_path() const { return db_path_; }
  std::string dburi() const { return db_path_; }

  // Every payload that reached the subject so far, once `expected` of them
  // arrived (for 0: once a quiet spell passed with nothing arriving). The
  // caller checks the count: more may be there, or fewer when the wait ran
  // out.
  std::vector<std::string> Messages(size_t expected);
  // The same, parsed as JSON; a payload that does not parse fails the test.
  std::vector<nlohmann::json> JSONMessages(size_t expected);

  // Rows as text: institutions (id, name, short_name, created) and
  // histories (id, name_id, compra, venta, parser, parsed).
  std::vector<std::vector<std::string>> Institutions();
  std::vector<std::vector<std::string>> Histories();

  TempDir& dir() { return dir_; }

 private:
  TempDir dir_;
  NatsServer nats_;
  Subscriber sub_;
  HttpServer pages_;
  std::string db_path_;
};

// The lines of `r` whose "msg" is `msg`.
std::vector<nlohmann::json> LinesWithMsg(const ProcResult& r, const std::string& msg);

// The lines of `r` at `level` ("INFO", "WARN", "ERROR").
std::vector<nlohmann::json> LinesAtLevel(const ProcResult& r, const std::string& level);

// The last line of standard output; an empty object (and a failure) when
// there is none.
nlohmann::json LastLine(const ProcResult& r);

// Every payload parsed as JSON; one that does not parse fails the test.
std::vector<nlohmann::json> ParseAll(const std::vector<std::string>& payloads);

// The sample page of reader `module`, as the source tree holds it; a
// missing one fails the test.
std::string SamplePage(const std::string& module);

// `page` with the first `from` replaced by `to`; a `from` that is not there
// fails the test (the sample page changed under it).
std::string Replaced(std::string page, const std::string& from, const std::string& to);

// One record as a reader should have produced it, or as the store holds it.
struct Reading {
  std::string name;
  std::string parser;
  double compra = 0;
  double venta = 0;
  bool operator==(const Reading&) const = default;
};
void PrintTo(const Reading& r, std::ostream* os);

// From now on the database at `db_path` refuses history rows for the
// institution `name`, as a failing store would (one such rule at a time).
void RefuseHistoriesOf(const std::string& db_path, const std::string& name);

// Every history row of the database at `db_path` with its institution's
// name, oldest first.
std::vector<Reading> StoredReadings(const std::string& db_path);

// Debian's prometheus-pushgateway on a free loopback port, keeping nothing
// on disk but its own temporary directory; it has up to ten seconds to
// listen.
class Pushgateway {
 public:
  Pushgateway();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The text of /metrics; empty when the gateway does not answer.
  std::string Text() const;

 private:
  TempDir dir_;
  int port_;
  Child child_;
};

}  // namespace testutil

#endif  // TESTUTIL_E2E_H_
