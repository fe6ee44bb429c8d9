// The APAP reader called in process on one Chromium: what it reads from
// its page and what it logs, stores and announces.
#include <iterator>
#include <string>

#include "apa/apa.h"
#include "testutil/reader_harness.h"
#include "testutil/readers.h"

namespace {

using testutil::ReadCase;
using testutil::Reading;

const Reading kSample = {"asociacion popular de ahorros y prestamos", "apap", 58.5, 59.1};
const char kParsed[] = R"({"level":"INFO","msg":"parsed"})";

std::string Sample() { return testutil::SamplePage("apa"); }
std::string Variant(const std::string& from, const std::string& to) {
  return testutil::Replaced(Sample(), from, to);
}

const ReadCase kCases[] = {
    {"Sample", Sample, {kSample}, "", {kParsed}},
    // A buy figure without digits fails with the record printed.
    {"BuyFigureWithoutDigits", [] { return Variant("RD$ 58.50", "RD$ --"); }, {},
     R"(apa: institution not parsed: &\{asociacion popular de ahorros y prestamos 0 59\.1 apap )" +
         std::string(testutil::kPrintedUTC) + R"(\})",
     {}},
    // Neither the wait for the button nor the click is looked at: without
    // the button both run out of time silently and the figures are read.
    {"MissingButton", [] { return Variant("id=\"exchangesRates\"", "id=\"otherButton\""); },
     {kSample}, "", {kParsed}},
    // The sell figure is not read once the buy figure is missing.
    {"MissingBuyElement",
     [] { return Variant("id=\"currency-buy-USD\"", "id=\"currency-buy-XXX\""); }, {},
     testutil::kAnyError,
     {R"({"level":"ERROR","msg":"could not get compra str"})"}},
    // A frame whose name holds a lone UTF-16 surrogate (a third-party frame
    // can do it) reaches the reader as U+FFFD and changes nothing.
    {"LoneSurrogateInAFrameName",
     [] {
       return Variant("</body>",
                      "<script>const f = document.createElement('iframe');"
                      "f.name = 'ads \\uD800'; f.src = 'about:blank';"
                      "document.body.appendChild(f);</script></body>");
     },
     {kSample}, "", {kParsed}},
};

}  // namespace

int main(int argc, char** argv) {
  return testutil::ReaderTestMain(argc, argv, "APA", apa::ExecParser, "ApaRead",
                                  {std::begin(kCases), std::end(kCases)});
}
