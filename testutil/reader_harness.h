// A reader's tests inside the test process: its ExecParser called directly
// on one Chromium that the whole test binary shares, reading a page served
// on loopback at one fixed address, with a real SQLite file per test and a
// real nats-server. What the reader does shows in its return value, the
// lines it and the store wrote, the rows stored and the messages announced.
//
// The binary's main is ReaderTestMain, which also makes a test of each
// case of the reader's table; further tests derive a fixture from
// ReaderTest. The tests of one binary run one after another (the page
// address is one), each with a store and a subscriber of its own.
#ifndef TESTUTIL_READER_HARNESS_H_
#define TESTUTIL_READER_HARNESS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/status.h"
#include "db/db.h"
#include "db/test_support.h"
#include "helpers/run.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace testutil {

// One page and what reading it gives.
struct ReadCase {
  std::string name;                  // the case's name in the test's name
  std::function<std::string()> page;  // the page served (from the sample, say)
  // What is stored, in order, each record once as a first sighting and
  // announced as one.
  std::vector<Reading> stored;
  // Empty: the read succeeds. Otherwise it fails, storing and announcing
  // nothing, with an error whose whole text matches this pattern.
  std::string error;
  // The reader's own lines (those with a "scrapper" field), in order, each
  // as a JSON object of fields the line has (its "msg", say). Besides, a
  // line's "err" or "error" is the read's error and its "value" the first
  // record stored.
  std::vector<std::string> lines;
};
// The pattern of any error text (a driver's error may run over lines).
inline const char kAnyError[] = R"([\s\S]+)";

// Runs the tests of a reader's binary: its own, and one test `suite`.NAME
// for each of `cases`, which serves the case's page, reads it and checks
// what the case says. Before anything else it serves pages on loopback and
// sets `page_var` (the reader's page variable, which the reader reads once,
// when it first needs it) to the fixed page address on that server; before
// the first test it starts a nats-server (NATSURI names it) and one
// Chromium, and it ends both after the last test. `exec` is the reader's
// ExecParser; the pages it opens wait a fifth of each of its timeouts
// (Page::ScaleWaits). Listing the tests starts neither.
int ReaderTestMain(int argc, char** argv, const char* page_var, helpers::ParserEntry exec,
                   const char* suite = "", std::vector<ReadCase> cases = {});

// What one call of the reader's ExecParser did.
struct ReadResult {
  base::Status status;  // what ExecParser returned
  // The lines written during the call (the reader's, ExecParser's and the
  // store's) as a run prints them, less their "time" member, in `out`;
  // `seconds` is how long the call took. The rest is unused.
  ProcResult lines;
};

class ReaderTest : public testing::Test {
 protected:
  // A fresh store (Dial and CreateTables on a new file) and a subscriber on
  // the change subject.
  void SetUp() override;
  // The page address answers 404 again.
  void TearDown() override;

  // Serves `body` at the reader's page address.
  void Serve(std::string body);
  // Answers the page address with `h`.
  void Handle(HttpServer::Handler h);

  // Calls the reader's ExecParser with a context, this test's store, the
  // shared Chromium and a logger whose lines are kept.
  ReadResult Read();

  // The store and the bus, as testutil::Crawl offers them.
  const std::string& db_path() const { return db_path_; }
  // Every payload that reached the subject since SetUp, once `expected` of
  // them arrived (for 0: once a quiet spell passed).
  std::vector<std::string> Messages(size_t expected);
  std::vector<nlohmann::json> JSONMessages(size_t expected);
  // Rows as text: institutions (id, name, short_name, created) and
  // histories (id, name_id, compra, venta, parser, parsed).
  std::vector<std::vector<std::string>> Institutions() const;
  std::vector<std::vector<std::string>> Histories() const;

 private:
  TempDir dir_;
  std::string db_path_ = dir_.File("rates.db");
  db::test_support::LogCapture log_;
  std::unique_ptr<db::DB> store_;
  std::unique_ptr<Subscriber> sub_;
};

}  // namespace testutil

#endif  // TESTUTIL_READER_HARNESS_H_
