#include "testutil/e2e.h"

#include <gtest/gtest.h>

namespace testutil {

Crawl::Crawl(const std::string& page_root)
    : sub_(nats_.port(), "vuvud-uvadure"),
      pages_(page_root),
      db_path_(dir_.File("rates.db")) {}

ProcResult Crawl::Run(const std::optional<std::string>& who, const EnvChanges& env,
                      std::chrono::milliseconds timeout) {
  EnvChanges all = {{"DBURI", db_path_}, {"NATSURI", nats_.url()}, {"WHO", who}};
  for (const auto& [k, v] : env) all[k] = v;
  return testutil::Run({CrawlerBinary()}, all, timeout);
}

std::vector<std::string> Crawl::Messages() { return sub_.Settle(); }

std::vector<nlohmann::json> Crawl::JSONMessages() {
  std::vector<nlohmann::json> out;
  for (const std::string& m : Messages()) {
    auto j = nlohmann::json::parse(m, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON on the bus: " << m;
    out.push_back(j);
  }
  return out;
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

}  // namespace testutil
