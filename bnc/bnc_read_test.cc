// The Banesco reader called in process on one Chromium: what it reads from
// its page and what it logs, stores and announces.
#include <iterator>
#include <string>

#include "bnc/bnc.h"
#include "testutil/reader_harness.h"
#include "testutil/readers.h"

namespace {

using testutil::ReadCase;
using testutil::Reading;

const Reading kSample = {"banesco", "bnc", 58.3, 59.4};

std::string Sample() { return testutil::SamplePage("bnc"); }

const ReadCase kCases[] = {
    {"Sample", Sample, {kSample}, "", {}},
    // An empty buy input fails with the record printed.
    {"EmptyBuyInput", [] { return testutil::Replaced(Sample(), "value=\"58.30\"", "value=\"\""); },
     {}, R"(bnc: institution not parsed: &\{banesco 0 59\.4 bnc )" +
             std::string(testutil::kPrintedUTC) + R"(\})",
     {}},
    // Without the calculator the wait runs out silently and then the buy
    // value read fails; the sell value is not read.
    {"MissingCalculator",
     [] {
       return std::string(
           "<!DOCTYPE html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>Banesco</title>"
           "</head><body><p>La calculadora de divisas no está disponible en este momento.</p>"
           "</body></html>");
     },
     {}, testutil::kAnyError, {R"({"level":"ERROR","msg":"could not get compra str"})"}},
};

}  // namespace

int main(int argc, char** argv) {
  return testutil::ReaderTestMain(argc, argv, "BNC", bnc::ExecParser, "BncRead",
                                  {std::begin(kCases), std::end(kCases)});
}
