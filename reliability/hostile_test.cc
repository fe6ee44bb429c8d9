// Hostile page content through the real binary: every case ends with the
// right figures or the reader's own error, inside the reader's timeouts,
// with JSON lines on standard output and JSON on the bus.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/harness.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace reliability {
namespace {

using testutil::Crawl;
using testutil::HttpServer;
using testutil::ProcResult;
using namespace std::chrono_literals;

const std::string kApap = "asociacion popular de ahorros y prestamos";
const std::string kApaBuy = "<span id=\"currency-buy-USD\">RD$ 58.50</span>";

struct Outcome {
  ProcResult run;
  std::vector<nlohmann::json> messages;
};

// Serves `pages` (path to body), runs task `who` with `var` pointing at the
// first path, and checks what holds for any page: the run ended by itself
// with status 0 or 1, every output line and bus payload is JSON, and no
// process is left.
Outcome RunHostile(Crawl& crawl, const std::string& who, const std::string& var,
                   const std::vector<std::pair<std::string, std::string>>& pages) {
  for (const auto& [path, body] : pages) {
    crawl.pages().Handle(path, [body = body](const HttpServer::Request&) {
      return HttpServer::Response{200, body};
    });
  }
  Tag tag;
  Outcome o;
  o.run = WaitCrawler(*StartCrawler(crawl, tag, who, {{var, crawl.url(pages[0].first)}}), tag, 10min);
  EXPECT_EQ(o.run.signal, 0) << "did not end by itself: " << Describe(o.run);
  EXPECT_TRUE(o.run.exit_code == 0 || o.run.exit_code == 1) << Describe(o.run);
  o.run.JSONLines();  // fails the test on a line that is not JSON
  // Every stored row is announced.
  o.messages = crawl.JSONMessages(StoredReadings(crawl.db_path()).size());
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
  return o;
}

bool HasError(const ProcResult& r, const std::string& prefix) {
  for (const nlohmann::json& j : LinesAtLevel(r, "ERROR")) {
    if (j.value("msg", "").rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(HostilePages, TenMegabytesInAFigureCell) {
  Crawl crawl;
  const std::string page = Replaced(
      SamplePage("apa"), kApaBuy,
      "<span id=\"currency-buy-USD\">RD$ 58.50 " + std::string(10 << 20, 'x') + "</span>");
  const Outcome o = RunHostile(crawl, "apa", "APA", {{"/apa/huge.html", page}});
  EXPECT_EQ(o.run.exit_code, 0) << Describe(o.run);
  EXPECT_EQ(StoredReadings(crawl.db_path()),
            (std::vector<Reading>{{kApap, "apap", 58.5, 59.1}}));
  ASSERT_EQ(o.messages.size(), 1u);
  EXPECT_EQ(o.messages[0]["data"]["after"]["compra"], 58.5);
}

// Four hundred digits are out of a double's range: the figure is infinite,
// which can be neither compared nor written as JSON. The store refuses it.
TEST(HostilePages, FigureOutOfRange) {
  Crawl crawl;
  const std::string page = Replaced(SamplePage("apa"), kApaBuy,
                                       "<span id=\"currency-buy-USD\">" + std::string(400, '9') +
                                           "</span>");
  const Outcome o = RunHostile(crawl, "apa", "APA", {{"/apa/inf.html", page}});
  EXPECT_NE(o.run.err.find("value out of range"), std::string::npos) << Describe(o.run);
  EXPECT_EQ(o.run.exit_code, 1) << Describe(o.run);
  EXPECT_TRUE(StoredReadings(crawl.db_path()).empty());
  EXPECT_TRUE(o.messages.empty());
}

// Names with bytes that are not UTF-8, control bytes, zero-width and
// right-to-left characters: what the browser hands over is stored, logged
// and announced as the same text, correctly escaped everywhere.
TEST(HostilePages, OddBytesAndInvisibleCharactersInNames) {
  struct Row {
    std::string shown;     // as written into the page (bytes)
    std::string expected;  // the stored name, when the browser's reading is certain
  };
  const std::vector<Row> rows = {
      {"Banco\xe2\x80\x8b" "Cero", "banco\xe2\x80\x8b" "cero"},                       // U+200B
      {"\xe2\x80\xae" "Banco Invertido\xe2\x80\xac", "\xe2\x80\xae" "banco invertido\xe2\x80\xac"},
      {"\xe2\x80\x8f\xd7\x90\xd7\x91 Bank", "\xe2\x80\x8f\xd7\x90\xd7\x91 bank"},    // RLM, Hebrew
      {"Banco\xef\xbb\xbf" "Bom", "banco\xef\xbb\xbf" "bom"},                         // U+FEFF
      {"\xe2\x80\xa8Linea\xe2\x80\xa9", "\xe2\x80\xa8linea\xe2\x80\xa9"},             // U+2028/9
      {"Comillas \"<&>\" \\ Barra", "comillas \"<&>\" \\ barra"},
      {"Malo\xff\xfe" "Bytes", ""},
      {"Control\x01\x07\x1b\x7f" "Bytes", ""},
  };
  std::string body;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string shown = rows[i].shown;
    // Markup characters are written as references; the name read back is
    // the same text.
    std::string escaped;
    for (char c : shown) {
      if (c == '<') escaped += "&lt;";
      else if (c == '>') escaped += "&gt;";
      else if (c == '&') escaped += "&amp;";
      else escaped += c;
    }
    char figures[64];
    std::snprintf(figures, sizeof figures, "<td>58.%02zu</td><td>59.%02zu</td>", i + 10, i + 10);
    body += "<tr><td><span class=\"nombre\">" + escaped + "</span></td>" + figures + "</tr>\n";
  }
  const std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>"
      "<table id=\"Dolar\"><tbody>\n" + body + "</tbody></table></body></html>";
  Crawl crawl;
  const Outcome o = RunHostile(crawl, "inf", "GENERAL", {{"/inf/odd.html", page}});
  EXPECT_EQ(o.run.exit_code, 0) << Describe(o.run);

  const auto stored = StoredReadings(crawl.db_path());
  ASSERT_EQ(stored.size(), rows.size()) << Describe(o.run);
  ASSERT_EQ(o.messages.size(), rows.size());
  std::vector<std::string> processing;
  for (const auto& j : o.run.JSONLines()) {
    if (j.value("msg", "") == "processing") processing.push_back(j.value("name", ""));
  }
  ASSERT_EQ(processing.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].shown);
    const std::string& name = stored[i].name;
    if (!rows[i].expected.empty()) {
      EXPECT_EQ(name, rows[i].expected);
    }
    EXPECT_EQ(o.messages[i]["data"]["after"]["name"], name);
    EXPECT_EQ(processing[i], name);
    char buy[32];  // room for any size_t
    std::snprintf(buy, sizeof buy, "58.%02zu", i + 10);
    EXPECT_EQ(o.messages[i]["data"]["after"]["compra"], std::stod(buy));
  }
  // The browser turns bytes that are not UTF-8 into U+FFFD.
  EXPECT_NE(stored[6].name.find("\xef\xbf\xbd"), std::string::npos);
  // The bus escapes the markup characters and the line separators.
  const std::vector<std::string> raw = crawl.Messages(rows.size());
  EXPECT_NE(raw[4].find("\\u2028linea\\u2029"), std::string::npos) << raw[4];
  EXPECT_NE(raw[5].find("\\u003c\\u0026\\u003e"), std::string::npos) << raw[5];
}

TEST(HostilePages, AlertsAndPopups) {
  Crawl crawl;
  const std::string page = Replaced(
      SamplePage("apa"), "</head>",
      "<script>alert('a'); confirm('b'); prompt('c');"
      " window.open('/apa/popup.html'); window.open('/apa/popup.html', '_blank');"
      " window.onbeforeunload = function () { return 'stay'; };"
      " setInterval(function () { alert('again'); }, 200);</script></head>");
  const Outcome o = RunHostile(crawl, "apa", "APA",
                               {{"/apa/dialogs.html", page}, {"/apa/popup.html", "<p>popup</p>"}});
  EXPECT_EQ(o.run.exit_code, 0) << Describe(o.run);
  EXPECT_EQ(StoredReadings(crawl.db_path()),
            (std::vector<Reading>{{kApap, "apap", 58.5, 59.1}}));
}

// The page leaves for another one with other figures once loaded: the
// figures read are those of one page or the other, never a mix of nothing.
TEST(HostilePages, NavigatesAwayAfterLoad) {
  Crawl crawl;
  const std::string away = Replaced(SamplePage("apa"), kApaBuy,
                                       "<span id=\"currency-buy-USD\">RD$ 60.00</span>");
  const std::string page = Replaced(
      SamplePage("apa"), "</body>",
      "<script>addEventListener('load', function () {"
      " setTimeout(function () { location.replace('/apa/away.html'); }, 50); });"
      "</script></body>");
  const Outcome o =
      RunHostile(crawl, "apa", "APA", {{"/apa/leaving.html", page}, {"/apa/away.html", away}});
  const auto stored = StoredReadings(crawl.db_path());
  if (o.run.exit_code == 0) {
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].compra == 58.5 || stored[0].compra == 60.0) << stored[0].compra;
    EXPECT_EQ(stored[0].venta, 59.1);
  } else {
    EXPECT_TRUE(stored.empty());
    EXPECT_TRUE(HasError(o.run, "could not get")) << Describe(o.run);
  }
}

// A script that never yields once the page has loaded: every read of the
// page times out, and the reader says so.
TEST(HostilePages, ScriptSpinsForever) {
  Crawl crawl;
  const std::string page = Replaced(
      SamplePage("bhd"), "</body>",
      "<script>addEventListener('load', function () {"
      " setTimeout(function () { for (;;) {} }, 0); });</script></body>");
  const Outcome o = RunHostile(crawl, "bhd", "BHD", {{"/bhd/spin.html", page}});
  EXPECT_EQ(o.run.exit_code, 1) << Describe(o.run);
  EXPECT_TRUE(HasError(o.run, "waiting for locating body") ||
              HasError(o.run, "bhd: institution not parsed"))
      << Describe(o.run);
  EXPECT_TRUE(StoredReadings(crawl.db_path()).empty());
  EXPECT_TRUE(o.messages.empty());
}

TEST(HostilePages, ThousandRowTable) {
  constexpr int kRows = 1000;
  std::string body;
  std::set<std::string> names;
  for (int i = 0; i < kRows; ++i) {
    char row[200];
    std::snprintf(row, sizeof row,
                  "<tr><td><span class=\"nombre\">Entidad %04d</span></td>"
                  "<td>%d.%02d</td><td>%d.%02d</td></tr>\n",
                  i, 50 + i % 10, i % 100, 60 + i % 10, (i * 7) % 100);
    body += row;
    char name[32];
    std::snprintf(name, sizeof name, "entidad %04d", i);
    names.insert(name);
  }
  const std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>"
      "<table id=\"Dolar\"><tbody>\n" + body + "</tbody></table></body></html>";
  Crawl crawl;
  const Outcome o = RunHostile(crawl, "inf", "GENERAL", {{"/inf/big.html", page}});
  EXPECT_EQ(o.run.exit_code, 0) << Describe(o.run);
  const auto stored = StoredReadings(crawl.db_path());
  ASSERT_EQ(stored.size(), static_cast<size_t>(kRows));
  std::set<std::string> stored_names;
  for (const Reading& row : stored) stored_names.insert(row.name);
  EXPECT_EQ(stored_names, names);
  EXPECT_EQ(o.messages.size(), static_cast<size_t>(kRows));
  for (const auto& m : o.messages) EXPECT_EQ(m["message"], "add new institution");
  // Row 123: 53.23 and 63.61.
  EXPECT_EQ(stored[123], (Reading{"entidad 0123", "inf", 53.23, 63.61}));
  std::printf("thousand rows: %.1f s for the whole run\n", o.run.seconds);
}

}  // namespace
}  // namespace reliability
