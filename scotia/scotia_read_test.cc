// The Scotiabank reader called in process on one Chromium: its two records
// from one table, and what it logs, stores and announces.
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scotia/scotia.h"
#include "testutil/reader_harness.h"
#include "testutil/readers.h"

namespace {

using testutil::ReadCase;
using testutil::Reading;
using testutil::Replaced;

std::string Sample() { return testutil::SamplePage("scotia"); }

const std::string kOnsiteRow = "<td>Sucursales</td><td>RD$58.20</td><td>RD$59.30</td>";
const std::string kOnlineRow = "<td>Cambio online</td><td>RD$58.40</td><td>RD$59.10</td></tr>";

const Reading kOnline = {"scotiabank cambio online", "scotia", 58.4, 59.1};
const Reading kOnsite = {"scotiabank", "scotia", 58.2, 59.3};

// A zero figure fails the whole read, naming the record that failed.
std::string ZeroFigure(const std::string& record) {
  return "scotia: institution not parsed: &\\{" + record + " scotia " + testutil::kPrintedUTC +
         "\\}";
}

// The sample with everything after the onsite row gone.
std::string WithoutOnlineRow() {
  std::string page = Sample();
  const size_t onsite = page.find(kOnsiteRow);
  EXPECT_NE(onsite, std::string::npos);
  if (onsite == std::string::npos) return page;
  const size_t cut = page.find("</tr>", onsite) + 5;
  page.erase(cut, page.find("</tbody>") - cut);
  return page;
}

const ReadCase kCases[] = {
    // Online first, in the store and on the bus.
    {"Sample", Sample, {kOnline, kOnsite}, "", {}},
    // Nothing of the page is stored, not even a complete onsite record,
    // and the reader writes no line of its own.
    {"ZeroOnsiteSell",
     [] { return Replaced(Sample(), kOnsiteRow, "<td>Sucursales</td><td>RD$58.20</td><td></td>"); },
     {}, ZeroFigure("scotiabank 58\\.2 0"), {}},
    {"ZeroOnlineBuy",
     [] {
       return Replaced(Sample(), kOnlineRow,
                       "<td>Cambio online</td><td>N/D</td><td>RD$59.10</td></tr>");
     },
     {}, ZeroFigure("scotiabank cambio online 0 59\\.1"), {}},
    // Without a third row the online buy cell cannot be read (after the
    // platform's default wait).
    {"MissingOnlineRow", WithoutOnlineRow, {}, testutil::kAnyError,
     {R"({"level":"ERROR","msg":"could not get compra onlie str"})"}},
};

class ScotiaStore : public testutil::ReaderTest {};

// A record the store refuses fails the read even when it is not the last
// one; the other is stored, and the reader logs nothing of it.
TEST_F(ScotiaStore, RefusedOnlineRecordFailsTheRead) {
  Serve(Sample());
  ASSERT_TRUE(Read().status.ok());
  testutil::RefuseHistoriesOf(db_path(), kOnline.name);
  std::string page = Replaced(Sample(), kOnlineRow,
                              "<td>Cambio online</td><td>RD$58.45</td><td>RD$59.10</td></tr>");
  Serve(Replaced(page, kOnsiteRow, "<td>Sucursales</td><td>RD$58.25</td><td>RD$59.30</td>"));
  const testutil::ReadResult r = Read();
  ASSERT_FALSE(r.status.ok()) << r.lines.out;
  EXPECT_NE(r.status.message().find("refused"), std::string::npos) << r.status.message();
  EXPECT_EQ(r.lines.out.find("\"scrapper\""), std::string::npos) << r.lines.out;
  const Reading onsite_moved = {kOnsite.name, "scotia", 58.25, 59.3};
  EXPECT_EQ(testutil::StoredReadings(db_path()),
            (std::vector<Reading>{kOnline, kOnsite, onsite_moved}));
}

}  // namespace

int main(int argc, char** argv) {
  return testutil::ReaderTestMain(argc, argv, "SCOTIA", scotia::ExecParser, "ScotiaRead",
                                  {std::begin(kCases), std::end(kCases)});
}
