// What every reader of one page does through the real crawler, once per
// reader: a refused address fails both attempts, and (for the single-record
// readers) a first attempt that fails leaves the page to the retry on
// Firefox, whose first sighting is stored and announced, the same figures
// again change nothing, and a changed figure is stored and announced as a
// change.
// Real browsers on the reader's sample page served on loopback, a real
// SQLite file and a real nats-server. What each reader reads is tested in
// process beside it (<module>_read_test.cc).
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/e2e.h"
#include "testutil/readers.h"

namespace testutil {
namespace {

struct SingleRecordReader {
  std::string module;    // its directory, which holds sample.html
  std::string who;       // the task that runs it
  std::string page_var;  // the variable that names its page
  Reading sample;        // what the sample page gives
  std::string from, to;  // one change to the sample page...
  Reading changed;       // ...and what the changed page gives
  // The reader's own INFO line on success, carrying the record as "value"
  // after its "scrapper" field; empty when the reader writes no such line.
  std::string own_line;
  std::string scrapper;  // the reader's name in its own lines
};

void PrintTo(const SingleRecordReader& r, std::ostream* os) { *os << r.module; }

Reading With(Reading r, double compra, double venta) {
  r.compra = compra;
  r.venta = venta;
  return r;
}

const Reading kApa = {"asociacion popular de ahorros y prestamos", "apap", 58.5, 59.1};
const Reading kBcd = {"banco central dominicano", "bcd", 58.6012, 59.1234};
const Reading kBdr = {"banreservas", "brd", 58.45, 59.2};
const Reading kBnc = {"banesco", "bnc", 58.3, 59.4};
const Reading kVimenca = {"banco vimenca", "vimenca", 58.25, 59.35};
const Reading kBhd = {"banco hipotecario dominicano", "bhd", 58.35, 59.45};
const Reading kBpd = {"banco popular", "bpd", 58.5, 59.1};

const SingleRecordReader kReaders[] = {
    {"apa", "apa", "APA", kApa, "RD$ 58.50", "RD$ 58.75", With(kApa, 58.75, 59.1), "parsed",
     "apap"},
    {"bcd", "bcd", "BCD", kBcd, ">59.1234<", ">59.2001<", With(kBcd, 58.6012, 59.2001), "", "bcd"},
    // The task "brd" runs the module bdr, whose lines say "bdr".
    {"bdr", "brd", "BDR", kBdr, ">59.20<", ">59.35<", With(kBdr, 58.45, 59.35), "", "bdr"},
    {"bnc", "bnc", "BNC", kBnc, "value=\"58.30\"", "value=\"58.35\"", With(kBnc, 58.35, 59.4), "",
     "bnc"},
    {"vimenca", "vimenca", "VIMENCA", kVimenca, "RD$ 59.35", "RD$ 59.45",
     With(kVimenca, 58.25, 59.45), "institution", "vimenca"},
    // The sell box loses its name: the reader goes by the field group.
    {"bhd", "bhd", "BHD", kBhd, R"(<input type="text" name="venta_dop" value="59.45" readonly>)",
     R"(<input type="text" value="59.50" readonly>)", With(kBhd, 58.35, 59.5), "", "bhd"},
    // The exponent form is a plain number to this reader.
    {"bpd", "bpd", "BPD", kBpd, "value=\"58.50\"", "value=\"5.86e1\"", With(kBpd, 58.6, 59.1), "",
     "bpd"},
};

class SingleRecordCrawl : public testing::TestWithParam<SingleRecordReader> {};

// The lines the reader itself wrote: its one success line holding `want`,
// or none at all.
void ExpectOwnLines(const ProcResult& r, const SingleRecordReader& p, const Reading& want) {
  if (p.own_line.empty()) {
    ExpectNoReaderLines(r);
  } else {
    ExpectOwnLine(r, p.own_line, p.scrapper, want);
  }
}

// The first attempt's navigation fails, the retry reads the sample page on
// Firefox: a first sighting. Then the same page again, read on the first
// attempt, changes nothing, and a changed figure is a change.
TEST_P(SingleRecordCrawl, FirstSightingOnTheRetryThenSameFiguresThenChange) {
  const SingleRecordReader& p = GetParam();
  Crawl c;
  ServeDownloadFirst(c.pages(), "/sample.html", SamplePage(p.module));
  const std::string sample = c.url("/sample.html");

  ProcResult r = c.Run(p.who, {{p.page_var, sample}});
  const std::string error = ExpectRetrySucceeded(r, p.who);
  std::vector<nlohmann::json> nav = LinesWithMsg(r, "could not get info");
  ASSERT_EQ(nav.size(), 1u) << r.out;
  EXPECT_EQ(nav[0]["scrapper"], p.scrapper);
  EXPECT_EQ(nav[0]["error"], error);
  if (!p.own_line.empty()) {
    ExpectOwnLine(r, p.own_line, p.scrapper, p.sample);  // the retry's only
  }
  ExpectAddedOnce(c, p.sample);

  r = c.Run(p.who, {{p.page_var, sample}});
  ExpectFirstAttemptSucceeded(r, p.who);
  ExpectOwnLines(r, p, p.sample);
  EXPECT_EQ(StoredReadings(c.db_path()).size(), 1u);
  EXPECT_EQ(c.Messages(0).size(), 1u);

  Serve(c.pages(), "/changed.html", Replaced(SamplePage(p.module), p.from, p.to));
  r = c.Run(p.who, {{p.page_var, c.url("/changed.html")}});
  ExpectFirstAttemptSucceeded(r, p.who);
  ExpectOwnLines(r, p, p.changed);
  EXPECT_EQ(LinesWithMsg(r, "change registered, adding item").size(), 1u) << r.out;
  ExpectChanged(c, 2, p.sample, p.changed);
  EXPECT_EQ(StoredReadings(c.db_path()).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Readers, SingleRecordCrawl, testing::ValuesIn(kReaders),
                         [](const testing::TestParamInfo<SingleRecordReader>& i) {
                           return i.param.module;
                         });

// Every reader of one page: the single-record ones and Scotiabank's, whose
// change fields stay unused.
std::vector<SingleRecordReader> PageReaders() {
  std::vector<SingleRecordReader> all(std::begin(kReaders), std::end(kReaders));
  all.push_back({"scotia", "scotia", "SCOTIA", {}, "", "", {}, "", "scotia"});
  return all;
}

class PageReaderCrawl : public testing::TestWithParam<SingleRecordReader> {};

// A refused address: the reader logs each attempt's navigation error, and
// the run fails with nothing stored or announced.
TEST_P(PageReaderCrawl, RefusedAddressFailsBothAttempts) {
  const SingleRecordReader& p = GetParam();
  Crawl c;
  const RefusedPort refused;
  ProcResult r = c.Run(p.who, {{p.page_var, refused.url()}});
  std::vector<std::string> errors = ExpectBothAttemptsFailed(c, r, p.who);
  std::vector<nlohmann::json> nav = LinesWithMsg(r, "could not get info");
  ASSERT_EQ(nav.size(), 2u) << r.out;  // one per browser
  for (size_t i = 0; i < nav.size(); ++i) {
    EXPECT_EQ(nav[i]["level"], "ERROR");
    EXPECT_EQ(nav[i]["scrapper"], p.scrapper);
    EXPECT_EQ(nav[i]["error"], errors[i]);
  }
  EXPECT_NE(r.out.find(R"("level":"ERROR","msg":"could not get info","scrapper":")" + p.scrapper +
                       R"(","error":")"),
            std::string::npos)
      << r.out;
  if (!p.own_line.empty()) {
    EXPECT_TRUE(LinesWithMsg(r, p.own_line).empty()) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, PageReaderCrawl, testing::ValuesIn(PageReaders()),
                         [](const testing::TestParamInfo<SingleRecordReader>& i) {
                           return i.param.module;
                         });

}  // namespace
}  // namespace testutil
