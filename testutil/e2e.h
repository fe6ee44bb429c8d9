// One end-to-end crawl through the real binary: a fresh SQLite file, a real
// nats-server with a subscriber on the change subject, and a loopback page
// server.
#ifndef TESTUTIL_E2E_H_
#define TESTUTIL_E2E_H_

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

  // Payloads that reached the subject so far (after a short settle time).
  std::vector<std::string> Messages();
  // Messages parsed as JSON; a payload that does not parse fails the test.
  std::vector<nlohmann::json> JSONMessages();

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

}  // namespace testutil

#endif  // TESTUTIL_E2E_H_
