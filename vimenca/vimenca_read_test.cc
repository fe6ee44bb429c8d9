// The Vimenca reader called in process on one Chromium: what it reads from
// its page and what it logs, stores and announces.
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "testutil/reader_harness.h"
#include "testutil/readers.h"
#include "vimenca/vimenca.h"

namespace {

using testutil::ReadCase;
using testutil::Reading;

const Reading kSample = {"banco vimenca", "vimenca", 58.25, 59.35};
const Reading kZeroBuy = {"banco vimenca", "vimenca", 0, 59.35};
const char kInstitution[] = R"({"level":"INFO","msg":"institution"})";

std::string Sample() { return testutil::SamplePage("vimenca"); }
std::string Variant(const std::string& from, const std::string& to) {
  return testutil::Replaced(Sample(), from, to);
}

const ReadCase kCases[] = {
    {"Sample", Sample, {kSample}, "", {kInstitution}},
    // This reader does not test its figures: a purchase value without
    // digits is stored and announced as zero.
    {"PurchaseWithoutDigits", [] { return Variant("RD$ 58.25", "RD$ --"); }, {kZeroBuy}, "",
     {kInstitution}},
    // A first layout block without the sale element: the read runs out of
    // time and fails.
    {"MissingSaleElement", [] { return Variant("<span class=\"saleValue\">RD$ 59.35</span>", ""); },
     {}, testutil::kAnyError, {R"({"level":"ERROR","msg":"could not get venta string"})"}},
    // Without the rate table the wait gives up silently and the figures are
    // read all the same.
    {"MissingTable", [] { return Variant("class=\"bns--table\"", "class=\"remesas\""); },
     {kSample}, "", {kInstitution}},
};

// A zero figure is left out of the record's JSON form, in the reader's line
// and in the message alike.
class VimencaZero : public testutil::ReaderTest {};

TEST_F(VimencaZero, FigureIsLeftOutOfTheRecordsJSON) {
  Serve(Variant("RD$ 58.25", "RD$ --"));
  const testutil::ReadResult r = Read();
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  const auto lines = testutil::LinesWithMsg(r.lines, "institution");
  ASSERT_EQ(lines.size(), 1u) << r.lines.out;
  EXPECT_FALSE(lines[0]["value"].contains("compra")) << lines[0];
  EXPECT_TRUE(lines[0]["value"].contains("venta")) << lines[0];
  const auto msgs = JSONMessages(1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_FALSE(msgs[0]["data"]["after"].contains("compra")) << msgs[0];
}

}  // namespace

int main(int argc, char** argv) {
  return testutil::ReaderTestMain(argc, argv, "VIMENCA", vimenca::ExecParser, "VimencaRead",
                                  {std::begin(kCases), std::end(kCases)});
}
