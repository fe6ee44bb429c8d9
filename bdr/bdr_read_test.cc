// The Banreservas reader called in process on one Chromium: what it reads
// from its page and what it logs, stores and announces.
#include <iterator>
#include <string>

#include "bdr/bdr.h"
#include "testutil/reader_harness.h"
#include "testutil/readers.h"

namespace {

using testutil::ReadCase;
using testutil::Reading;

// The module is bdr; its records, like its task, say "brd".
const Reading kSample = {"banreservas", "brd", 58.45, 59.2};

std::string Sample() { return testutil::SamplePage("bdr"); }
std::string Variant(const std::string& from, const std::string& to) {
  return testutil::Replaced(Sample(), from, to);
}

const ReadCase kCases[] = {
    {"Sample", Sample, {kSample}, "", {}},
    {"ZeroBuyFigure", [] { return Variant(">58.45<", ">0.00<"); }, {},
     "brd: institution not parsed", {}},
    // Without the currency section the wait gives up silently and the
    // spans are read all the same.
    {"MissingSection", [] { return Variant("section id=\"divisas\"", "section id=\"monedas\""); },
     {kSample}, "", {}},
};

}  // namespace

int main(int argc, char** argv) {
  return testutil::ReaderTestMain(argc, argv, "BDR", bdr::ExecParser, "BdrRead",
                                  {std::begin(kCases), std::end(kCases)});
}
