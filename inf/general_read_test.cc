// The general rate table reader called in process on one Chromium: which
// rows it reads and how it names them, and what it logs, stores and
// announces.
#include <iterator>
#include <string>
#include <vector>

#include "inf/general.h"
#include "inf/table_page.h"
#include "testutil/reader_harness.h"
#include "testutil/readers.h"

namespace {

using inf::test::Named;
using inf::test::Table;
using testutil::ReadCase;
using testutil::Reading;

// A table whose rows hold `names` (their figures 58.1N / 59.1N), each name
// set by the page's own script, so that a text HTML cannot carry (a lone
// UTF-16 surrogate) can be one. With `late_ms` the rows are in the page from
// the start, empty and hidden, and filled and shown that much later.
std::string ScriptedTable(const std::vector<std::string>& names, int late_ms = 0) {
  std::vector<std::string> rows(names.size(), Named("", "", ""));
  std::string html = Table(rows);
  std::string fill = "const names = [";
  for (const std::string& n : names) fill += "\"" + n + "\",";
  fill +=
      "];"
      "const rows = document.querySelectorAll('table#Dolar > tbody > tr');"
      "names.forEach((n, i) => {"
      "  const cells = rows[i].querySelectorAll('td');"
      "  cells[0].firstChild.textContent = n;"
      "  cells[1].textContent = '58.1' + i; cells[2].textContent = '59.1' + i;"
      "  rows[i].style.display = '';"
      "});";
  std::string script =
      late_ms > 0 ? "document.querySelectorAll('table#Dolar > tbody > tr')"
                    ".forEach(r => r.style.display = 'none');"
                    "setTimeout(() => {" + fill + "}, " + std::to_string(late_ms) + ");"
                  : fill;
  return testutil::Replaced(html, "</table>", "</table><script>" + script + "</script>");
}

// The sample with its name elements renamed, as a site that changes its
// classes would: no row has a name.
std::string Renamed() {
  std::string page = testutil::SamplePage("inf");
  for (size_t at; (at = page.find("class=\"nombre\"")) != std::string::npos;) {
    page.replace(at, 14, "class=\"entidad\"");
  }
  return page;
}

const ReadCase kCases[] = {
    // The first row that reads "scotiabank" (in any case) is the online
    // rate, even when it is skipped; later ones and names with blanks keep
    // their text. A row without a name element gives nothing, silently, and
    // so does a row with two (the name is read strictly: two matches have
    // no one text).
    {"ScotiabankNamingRuleAndRowsWithoutName",
     [] {
       return Table({
           Named("Scotiabank", "", "59.10"),
           "<td colspan=\"3\">Agentes de cambio</td>",
           "<td><span class=\"nombre\">Banco A</span><span class=\"nombre\">B</span>"
           "</td><td>58.30</td><td>59.40</td>",
           Named(" Scotiabank", "58.10", "59.10"),
           Named("ScotiaBank", "58.20", "59.30"),
       });
     },
     {{" scotiabank", "inf", 58.1, 59.1}, {"scotiabank", "inf", 58.2, 59.3}}, "",
     {R"({"level":"WARN","msg":"skipping","nombre":"scotiabank cambio online","compra":0,)"
      R"("venta":59.1})"}},
    // Every row is dropped silently, and without a wait each (sixty of the
    // platform's waits would outlast the test's time).
    {"RowsWithoutNameElements", Renamed, {}, "", {}},
    // The wait for visible rows returns once a row is shown, however many
    // rows match: rows that come late are all read.
    {"RowsShownLate", [] { return ScriptedTable({"Banco A", "Banco B"}, 1500); },
     {{"banco a", "inf", 58.1, 59.1}, {"banco b", "inf", 58.11, 59.11}}, "", {}},
    // A lone surrogate in a page's text reaches the reader as U+FFFD: the
    // rows after it are read as well.
    {"LoneSurrogateInARow",
     [] { return ScriptedTable({"Banco Uno", "Banco \\uD800Dos", "Banco Tres", "Banco Cuatro"}); },
     {{"banco uno", "inf", 58.1, 59.1},
      {"banco \xEF\xBF\xBD" "dos", "inf", 58.11, 59.11},
      {"banco tres", "inf", 58.12, 59.12},
      {"banco cuatro", "inf", 58.13, 59.13}},
     "", {}},
};

}  // namespace

int main(int argc, char** argv) {
  return testutil::ReaderTestMain(argc, argv, "GENERAL", inf::ExecParser, "GeneralRead",
                                  {std::begin(kCases), std::end(kCases)});
}
