// The general rate table reader through the real crawler: real browsers on
// a loopback page, a real SQLite file and a real nats-server. What it reads
// from a table is tested in process (general_read_test.cc).

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "inf/table_page.h"
#include "testutil/e2e.h"
#include "testutil/readers.h"

namespace {

using nlohmann::json;
using testutil::Crawl;
using inf::test::Named;
using inf::test::Table;
using testutil::LinesWithMsg;

struct Row {
  std::string name;
  double compra, venta;
};

// What the sample page gives: 60 institutions, 4 of them unusable, plus a
// row with an empty name, which gives nothing.
const std::vector<Row> kSampleRows = {
    {"banco popular dominicano", 58.45, 59.25},
    {"banreservas", 58.40, 59.30},
    {"bhd", 58.35, 59.35},
    {"scotiabank cambio online", 58.40, 59.10},
    {"banesco", 58.30, 59.40},
    {"banco santa cruz", 58.25, 59.45},
    {"banco caribe", 58.20, 59.50},
    {"banco bdi", 58.30, 59.20},
    {"banco vimenca", 58.15, 59.55},
    {"banco lopez de haro", 58.35, 59.15},
    {"banco promerica", 58.10, 59.60},
    {"banco lafise", 58.30, 59.35},
    {"bellbank", 58.25, 59.40},
    {"banco ademi", 58.00, 59.70},
    {"banco multiple activo", 58.20, 59.45},
    {"jmmb bank", 58.35, 59.25},
    {"citibank", 58.40, 59.20},
    {"asociacion popular de ahorros y prestamos", 58.45, 59.20},
    {"asociacion cibao de ahorros y prestamos", 58.40, 59.30},
    {"asociacion la nacional de ahorros y prestamos", 58.35, 59.35},
    {"asociacion duarte", 58.10, 59.50},
    {"asociacion mocana", 58.05, 59.55},
    {"asociacion romana", 58.00, 59.60},
    {"asociacion peravia", 58.15, 59.45},
    {"asociacion bonao", 58.10, 59.50},
    {"asociacion maguana", 58.05, 59.65},
    {"asociacion noroestana", 58.00, 59.70},
    {"alaver", 58.20, 59.40},
    {"banco adopem", 58.10, 59.60},
    {"motor credito", 58.00, 59.80},
    {"banco confisa", 58.05, 59.75},
    {"banco fihogar", 58.00, 59.75},
    {"banco union", 58.10, 59.65},
    {"banco bancotui", 58.15, 59.55},
    {"banco gruficorp", 58.05, 59.70},
    {"banco cofaci", 58.00, 59.80},
    {"caribe express", 58.50, 59.05},
    {"gamelin", 58.55, 59.00},
    {"remesas vimenca", 58.45, 59.10},
    {"capla", 58.50, 59.15},
    {"sct agente de cambio", 58.55, 59.05},
    {"girosol", 58.40, 59.20},
    {"mil cambio", 58.45, 59.15},
    {"divisas quezada", 58.50, 59.10},
    {"cambio extranjero taveras", 58.35, 59.25},
    {"agente de cambio la nacional", 58.40, 59.20},
    {"inversiones penaranda", 58.45, 59.15},
    {"credito nandu", 58.30, 59.30},
    {"scotiabank", 58.20, 59.30},
    {"cambios alvarez", 58.50, 59.10},  // "58.50 DOP"
    {"unicambio", 58.40, 59.20},        // "=58.40"
    {"transcambio", 58.45, 59.10},
    {"casa de cambio fenix", 58.35, 59.20},
    {"cambios & remesas del este", 58.40, 59.15},
    {"munditransfer", 58.50, 59.10},
    {"cambio cibao rio", 58.45, 59.20},
};

// The skipped rows, in table order: a dash, zeros, no third cell, and a
// figure behind a blank (which reads as no figure at all).
const std::vector<Row> kSkipped = {
    {"banco atlantico", 0, 0},
    {"banco agricola", 0, 0},
    {"bancamerica", 58.30, 0},
    {"cambio real", 0, 59.20},
};

// The sample's rows are all stored once, in table order, and each is
// announced once as a new institution.
void ExpectSampleStored(Crawl& c) {
  auto inst = c.Institutions();
  auto hist = c.Histories();
  ASSERT_EQ(inst.size(), kSampleRows.size());
  ASSERT_EQ(hist.size(), kSampleRows.size());
  for (size_t i = 0; i < kSampleRows.size(); ++i) {
    SCOPED_TRACE(kSampleRows[i].name);
    EXPECT_EQ(inst[i][1], kSampleRows[i].name);
    EXPECT_EQ(hist[i][1], inst[i][0]);
    EXPECT_EQ(std::stod(hist[i][2]), kSampleRows[i].compra);
    EXPECT_EQ(std::stod(hist[i][3]), kSampleRows[i].venta);
    EXPECT_EQ(hist[i][4], "inf");
  }
  auto msgs = c.JSONMessages(kSampleRows.size());
  ASSERT_EQ(msgs.size(), kSampleRows.size());
  std::set<std::string> announced;
  for (const json& m : msgs) {
    EXPECT_EQ(m["message"], "add new institution");
    EXPECT_EQ(m["data"]["after"]["parser"], "inf");
    announced.insert(m["data"]["after"]["name"].get<std::string>());
  }
  EXPECT_EQ(announced.size(), kSampleRows.size());
  for (const Row& row : kSampleRows) EXPECT_EQ(announced.count(row.name), 1u) << row.name;
}

void ExpectSkippingLines(const testutil::ProcResult& r) {
  auto skipping = LinesWithMsg(r, "skipping");
  ASSERT_EQ(skipping.size(), kSkipped.size()) << r.out;
  for (size_t i = 0; i < kSkipped.size(); ++i) {
    EXPECT_EQ(skipping[i]["level"], "WARN");
    EXPECT_EQ(skipping[i]["scrapper"], "general");
    EXPECT_EQ(skipping[i]["nombre"], kSkipped[i].name);
    EXPECT_EQ(skipping[i]["compra"].get<double>(), kSkipped[i].compra);
    EXPECT_EQ(skipping[i]["venta"].get<double>(), kSkipped[i].venta);
  }
}

TEST(GeneralCrawl, SixtyRowsStoredAndAnnouncedOnceThenNothingNew) {
  Crawl c;
  auto r = c.Run(std::nullopt, {{"GENERAL", c.url("/inf/sample.html")}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectSkippingLines(r);
  auto processing = LinesWithMsg(r, "processing");
  ASSERT_EQ(processing.size(), kSampleRows.size());
  for (size_t i = 0; i < kSampleRows.size(); ++i) {
    EXPECT_EQ(processing[i]["name"], kSampleRows[i].name);
    EXPECT_FALSE(processing[i].contains("scrapper"));
  }
  EXPECT_EQ(LinesWithMsg(r, "adding new item to table: ").size(), kSampleRows.size());
  EXPECT_EQ(LinesWithMsg(r, "executed")[0]["errors"], 0);
  ExpectSampleStored(c);

  r = c.Run(std::nullopt, {{"GENERAL", c.url("/inf/sample.html")}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(LinesWithMsg(r, "processing").size(), kSampleRows.size());
  EXPECT_TRUE(LinesWithMsg(r, "adding new item to table: ").empty());
  EXPECT_TRUE(LinesWithMsg(r, "change registered, adding item").empty());
  EXPECT_EQ(c.Histories().size(), kSampleRows.size());
  EXPECT_EQ(c.Messages(0).size(), kSampleRows.size());
}

// The first navigation turns into a download, a real navigation error; the
// retry reads the whole table on Firefox.
TEST(GeneralCrawl, FirstAttemptFailsThenFirefoxReadsAllRows) {
  Crawl c;
  testutil::ServeDownloadFirst(c.pages(), "/inf/flaky.html", testutil::SamplePage("inf"));

  auto r = c.Run(std::nullopt, {{"GENERAL", c.url("/inf/flaky.html")}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto nav = LinesWithMsg(r, "could not get info");
  ASSERT_EQ(nav.size(), 1u) << r.out;
  EXPECT_EQ(nav[0]["scrapper"], "general");
  // The runner's line: the reader's error as its message.
  auto runner = LinesWithMsg(r, nav[0]["error"].get<std::string>());
  ASSERT_EQ(runner.size(), 1u) << r.out;
  EXPECT_EQ(runner[0]["level"], "ERROR");
  EXPECT_EQ(runner[0]["parser"], "inf");
  auto done = LinesWithMsg(r, "executed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["parser"], "inf");
  EXPECT_EQ(done[0]["errors"], 1);
  EXPECT_EQ(r.JSONLines().back()["msg"], "SUCCESS - task executed");
  EXPECT_EQ(r.JSONLines().back()["name"], "");
  ExpectSkippingLines(r);
  ExpectSampleStored(c);
}

// A record the store refuses is logged and the rest still go in; any
// record's failure fails the attempt, and the retry finds the others
// already stored.
TEST(GeneralCrawl, StoreFailureOfOneRecord) {
  Crawl c;
  auto page = [](const std::string& figure) {
    return Table({Named("Banco A", figure, "59.10"), Named("Banco B", figure, "59.10"),
                  Named("Banco C", figure, "59.10")});
  };
  testutil::Serve(c.pages(), "/1.html", page("58.10"));
  testutil::Serve(c.pages(), "/2.html", page("58.20"));
  testutil::Serve(c.pages(), "/3.html", page("58.30"));
  ASSERT_EQ(c.Run(std::nullopt, {{"GENERAL", c.url("/1.html")}}).exit_code, 0);

  testutil::RefuseHistoriesOf(c.db_path(), "banco b");
  auto r = c.Run(std::nullopt, {{"GENERAL", c.url("/2.html")}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(LinesWithMsg(r, "processing").size(), 6u);  // three on each attempt
  auto failed = LinesWithMsg(r, "inspecting banco b");
  ASSERT_EQ(failed.size(), 2u) << r.out;
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_FALSE(failed[0].contains("scrapper"));
  EXPECT_FALSE(failed[0]["error"].get<std::string>().empty());
  EXPECT_EQ(LinesWithMsg(r, "executed")[0]["errors"], 2);
  EXPECT_EQ(r.JSONLines().back()["msg"], "task executed with errors");
  EXPECT_EQ(r.JSONLines().back()["error"], failed[1]["error"]);
  // banco a and banco c got their change once; banco b did not.
  auto changed = testutil::Query(
      c.db_path(), "SELECT i.name FROM histories h JOIN institutions i ON i.id = h.name_id "
                   "WHERE h.compra = 58.2 ORDER BY h.id");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0][0], "banco a");
  EXPECT_EQ(changed[1][0], "banco c");

  // Now the last record is refused (and banco b no longer).
  testutil::RefuseHistoriesOf(c.db_path(), "banco c");
  r = c.Run(std::nullopt, {{"GENERAL", c.url("/3.html")}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(LinesWithMsg(r, "inspecting banco b").empty()) << r.out;
  EXPECT_EQ(LinesWithMsg(r, "inspecting banco c").size(), 2u) << r.out;  // both attempts
  EXPECT_EQ(LinesWithMsg(r, "executed")[0]["errors"], 2);
  EXPECT_EQ(r.JSONLines().back()["error"], LinesWithMsg(r, "inspecting banco c")[1]["error"]);
}

// A store that fails for the whole run, or from some record on: every
// record is still tried and logged, and the run fails instead of reporting
// success. The cases go through the binary with the store's own errors.
class GeneralStoreFaults : public testing::Test {
 protected:
  // The rows given by Page(figure): `n` institutions, each with a long name
  // so that a few rows fill a database page.
  static std::string Page(int n, const std::string& figure) {
    std::vector<std::string> rows;
    for (int i = 0; i < n; ++i) {
      rows.push_back(Named("Banco " + std::to_string(i) + " " + std::string(1500, 'x'), figure,
                           "59.10"));
    }
    return Table(rows);
  }

  // Checks what every such run shows: exit 1 after both attempts, each
  // failed record logged, the last failure as the final error, and the
  // file sound. Returns the failed records' lines.
  static std::vector<json> ExpectStoreFailed(const testutil::ProcResult& r, Crawl& c,
                                             const std::string& says) {
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    std::vector<json> failed;
    for (const json& j : testutil::LinesAtLevel(r, "ERROR")) {
      if (j.value("msg", "").rfind("inspecting ", 0) == 0) failed.push_back(j);
    }
    EXPECT_FALSE(failed.empty()) << r.out;
    for (const json& j : failed) {
      EXPECT_NE(j.value("error", "").find(says), std::string::npos) << j;
    }
    auto done = LinesWithMsg(r, "executed");
    EXPECT_EQ(done.size(), 1u) << r.out;
    if (!done.empty()) {
      EXPECT_EQ(done[0]["errors"], 2);
    }
    const json last = testutil::LastLine(r);
    EXPECT_EQ(last["msg"], "task executed with errors");
    if (!failed.empty()) {
      EXPECT_EQ(last["error"], failed.back()["error"]);
    }
    EXPECT_EQ(testutil::Query(c.db_path(), "PRAGMA integrity_check"),
              (std::vector<std::vector<std::string>>{{"ok"}}));
    return failed;
  }
};

TEST_F(GeneralStoreFaults, LockedForTheWholeRun) {
  Crawl c;
  const std::string dburi = c.db_path() + "?_pragma=busy_timeout(1000)";
  testutil::Serve(c.pages(), "/1.html", Page(3, "58.10"));
  testutil::Serve(c.pages(), "/2.html", Page(3, "58.20"));
  ASSERT_EQ(c.Run(std::nullopt, {{"GENERAL", c.url("/1.html")}, {"DBURI", dburi}}).exit_code, 0);

  // Another writer holds the write lock for the whole run.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(c.db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = c.Run(std::nullopt, {{"GENERAL", c.url("/2.html")}, {"DBURI", dburi}});
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_EQ(ExpectStoreFailed(r, c, "locked").size(), 6u);  // three records, two attempts
  EXPECT_EQ(LinesWithMsg(r, "processing").size(), 6u);
  EXPECT_EQ(testutil::StoredReadings(c.db_path()).size(), 3u);  // the first run's only
  EXPECT_EQ(c.Messages(0).size(), 3u);
}

// The database may grow by a few pages only: the first records fit, the
// later ones find the disk full.
TEST_F(GeneralStoreFaults, DiskFullMidRun) {
  Crawl c;
  // One row without a name: the schema is made and nothing stored.
  testutil::Serve(c.pages(), "/empty.html", Table({Named("", "58.40", "59.20")}));
  testutil::Serve(c.pages(), "/rates.html", Page(12, "58.10"));
  ASSERT_EQ(c.Run(std::nullopt, {{"GENERAL", c.url("/empty.html")}}).exit_code, 0);
  const std::string pages = testutil::Query(c.db_path(), "PRAGMA page_count")[0][0];
  const std::string dburi =
      c.db_path() + "?_pragma=max_page_count(" + std::to_string(std::stoi(pages) + 3) + ")";

  auto r = c.Run(std::nullopt, {{"GENERAL", c.url("/rates.html")}, {"DBURI", dburi}});
  ExpectStoreFailed(r, c, "full");
  const size_t stored = testutil::StoredReadings(c.db_path()).size();
  EXPECT_GT(stored, 0u) << "nothing fitted: the limit is not mid-run";
  EXPECT_LT(stored, 12u);
  // What was stored is whole and announced; nothing else was.
  EXPECT_EQ(c.Institutions().size(), stored);
  EXPECT_EQ(c.Messages(stored).size(), stored);
}

}  // namespace
