// The central bank reader called in process on one Chromium: what it reads
// from its page and what it logs, stores and announces.
#include <iterator>
#include <string>

#include "bcd/bcd.h"
#include "testutil/reader_harness.h"
#include "testutil/readers.h"

namespace {

using testutil::ReadCase;
using testutil::Reading;

const Reading kSample = {"banco central dominicano", "bcd", 58.6012, 59.1234};

std::string Sample() { return testutil::SamplePage("bcd"); }
std::string Variant(const std::string& from, const std::string& to) {
  return testutil::Replaced(Sample(), from, to);
}

const ReadCase kCases[] = {
    {"Sample", Sample, {kSample}, "", {}},
    // A zero figure fails with the bare error text.
    {"ZeroSellFigure", [] { return Variant(">59.1234<", ">0.0000<"); }, {},
     "bcd: institution not parsed compra or venta cant be 0", {}},
    // The buy figure is not looked for once the sell figure is missing.
    {"MissingSellSpan",
     [] { return Variant("id=\"actualSellingValue\"", "id=\"previousSellingValue\""); }, {},
     testutil::kAnyError,
     {R"({"level":"ERROR","msg":"locating venta"})"}},
    // The wait for the buy figure to show runs out after 90 seconds,
    // silently, and the hidden span's text is read all the same.
    {"HiddenBuySpan",
     [] { return Variant("id=\"actualPurchaseValue\"", "id=\"actualPurchaseValue\" hidden"); },
     {kSample}, "", {}},
};

}  // namespace

int main(int argc, char** argv) {
  return testutil::ReaderTestMain(argc, argv, "BCD", bcd::ExecParser, "BcdRead",
                                  {std::begin(kCases), std::end(kCases)});
}
