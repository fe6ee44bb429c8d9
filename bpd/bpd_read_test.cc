// The Banco Popular reader called in process on one Chromium: what it reads
// from its page's input values and what it logs, stores and announces.
#include <iterator>
#include <string>

#include "bpd/bpd.h"
#include "testutil/reader_harness.h"
#include "testutil/readers.h"

namespace {

using testutil::ReadCase;
using testutil::Reading;

const Reading kSample = {"banco popular", "bpd", 58.5, 59.1};

// The sample page with the buy and sell input values replaced.
std::string WithValues(const std::string& compra, const std::string& venta) {
  std::string page = testutil::SamplePage("bpd");
  page = testutil::Replaced(page, "value=\"58.50\"", "value=\"" + compra + "\"");
  return testutil::Replaced(page, "value=\"59.10\"", "value=\"" + venta + "\"");
}

// The reader's line for a value that does not parse.
std::string Parsing(const std::string& where) {
  return R"({"level":"ERROR","msg":"parsing value","where":")" + where + "\"}";
}

const ReadCase kCases[] = {
    {"Sample", [] { return testutil::SamplePage("bpd"); }, {kSample}, "", {}},
    // The parse is strict: a thousands separator, a blank, a currency sign
    // or nothing at all fail.
    {"CommaInBuy", [] { return WithValues("58,50", "59.10"); }, {},
     R"(parsing "58,50": invalid syntax)", {Parsing("compra")}},
    {"BlankBeforeBuy", [] { return WithValues(" 58.50", "59.10"); }, {},
     R"(parsing " 58\.50": invalid syntax)", {Parsing("compra")}},
    {"EmptySell", [] { return WithValues("58.50", ""); }, {}, R"(parsing "": invalid syntax)",
     {Parsing("venta")}},
    // The buy value is parsed first: only its failure is logged.
    {"BothBad", [] { return WithValues("RD$58.50", "59,10"); }, {},
     R"(parsing "RD\$58\.50": invalid syntax)", {Parsing("compra")}},
    {"ZeroBuy", [] { return WithValues("0.00", "59.10"); }, {}, "bpd: institution not parsed", {}},
    {"ZeroSell", [] { return WithValues("58.50", "0"); }, {}, "bpd: institution not parsed", {}},
    {"TooLarge", [] { return WithValues("58.50", "1e400"); }, {},
     R"(parsing "1e400": value out of range)", {Parsing("venta")}},
    // "nan" parses, but the store refuses a figure that is not a number.
    {"NaNBuy", [] { return WithValues("nan", "59.10"); }, {},
     R"(.*&\{banco popular NaN 59\.1 bpd .*)", {}},
};

}  // namespace

int main(int argc, char** argv) {
  return testutil::ReaderTestMain(argc, argv, "BPD", bpd::ExecParser, "BpdRead",
                                  {std::begin(kCases), std::end(kCases)});
}
