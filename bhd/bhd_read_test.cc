// The BHD reader called in process on one Chromium: which field groups and
// boxes it reads, and what it logs, stores and announces.
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "bhd/bhd.h"
#include "testutil/reader_harness.h"
#include "testutil/readers.h"

namespace {

using testutil::ReadCase;
using testutil::Reading;
using testutil::Replaced;

const Reading kSample = {"banco hipotecario dominicano", "bhd", 58.35, 59.45};

std::string Sample() { return testutil::SamplePage("bhd"); }

// The error text of a record that could not be read.
std::string NotParsed(const std::string& figures) {
  return "bhd: institution not parsed: &\\{" + kSample.name + " " + figures + " bhd " +
         testutil::kPrintedUTC + "\\}";
}

const std::string kBuyBoxEnd = R"(value="58.35" readonly></div></div>)";

// A further box holding `value`, with no text of its own: the group's text
// is its label.
std::string Box(const std::string& value) {
  return R"(<div class="field_item"><div class="field_input"><input type="text" value=")" + value +
         R"("></div></div>)";
}

// The sample without its sell group.
std::string NoSellGroup() {
  std::string page = Sample();
  const size_t from = page.find(R"(<div class="field_group"><label class="field_label">Vendemos)");
  EXPECT_NE(from, std::string::npos);
  if (from != std::string::npos) page.erase(from, page.find('\n', from) - from);
  return page;
}

// In a buy group the last usable box wins and a box holding 1 is passed
// over; groups whose text differs from the label in case or blanks are not
// buy groups at all.
std::string BoxesAndDecoys() {
  const std::string decoys =
      R"(<div class="field_group"><label>compramos</label><div><div><span>US$</span><span>RD$</span><div><input value="99.00"></div></div></div></div>)"
      R"(<div class="field_group"><label>Compramos </label><div><div><span>US$</span><span>RD$</span><div><input value="98.00"></div></div></div></div>)";
  std::string page = Replaced(Sample(), kBuyBoxEnd, kBuyBoxEnd + Box("1") + Box("58.40"));
  return Replaced(page, "</form>", decoys + "</form>");
}

// The field groups are in the page from the start, hidden and empty, and
// filled and shown 1.5 s after load: the wait for them waits that long,
// however many groups match.
std::string GroupsShownLate() {
  std::string page = std::regex_replace(Sample(), std::regex(" value=\""), " data-v=\"");
  page = Replaced(page, "<form class=\"exchange_rates\" action=\"#\">",
                  "<form class=\"exchange_rates\" action=\"#\" style=\"display:none\">");
  return Replaced(page, "</body>",
                  "<script>setTimeout(() => {"
                  "  for (const i of document.querySelectorAll('input[data-v]')) i.value = i.dataset.v;"
                  "  document.querySelector('form.exchange_rates').style.display = '';"
                  "}, 1500);</script></body>");
}

const ReadCase kCases[] = {
    {"Sample", Sample, {kSample}, "", {}},
    // No sell group: the record shows the buy figure only, and the reader
    // writes no line of its own.
    {"NoSellGroup", NoSellGroup, {}, NotParsed("58\\.35 0"), {}},
    {"LastUsableBoxOfTheExactLabelWins", BoxesAndDecoys, {{kSample.name, "bhd", 58.4, 59.45}}, "",
     {}},
    // A later box without digits overwrites the buy figure with zero.
    {"LaterBoxWithoutDigits",
     [] { return Replaced(Sample(), kBuyBoxEnd, kBuyBoxEnd + Box("N/D")); }, {},
     NotParsed("0 59\\.45"), {}},
    {"GroupsShownLate", GroupsShownLate, {kSample}, "", {}},
};

}  // namespace

int main(int argc, char** argv) {
  return testutil::ReaderTestMain(argc, argv, "BHD", bhd::ExecParser, "BhdRead",
                                  {std::begin(kCases), std::end(kCases)});
}
