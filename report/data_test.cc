// rate-report --format csv and json: the rows of the window, as the store
// holds them, read back by a CSV reader and a JSON parser.
#include <gtest/gtest.h>

#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "report/fixture.h"
#include "report/test_support.h"
#include "testutil/testutil.h"

namespace {

struct Change {
  std::string time, institution, source;
  double buy, sell;
  std::string suspect;  // why, or empty
  bool operator==(const Change& o) const {
    return time == o.time && institution == o.institution && source == o.source &&
           buy == o.buy && sell == o.sell && suspect == o.suspect;
  }
};

std::ostream& operator<<(std::ostream& os, const Change& c) {
  return os << c.time << " " << c.institution << " " << c.source << " " << c.buy << " " << c.sell
            << " " << c.suspect;
}

testutil::ProcResult Report(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {RATE_REPORT};
  argv.insert(argv.end(), args.begin(), args.end());
  // With UTC as the local zone, a day given to --since starts at the same midnight as in the
  // store's timestamps, so the expected bounds can be written down directly.
  return testutil::Run(argv, {{"TZ", "UTC"}});
}

// RFC 4180 records: fields split at commas outside quotes, "" a quote, each
// record ended by CRLF.
std::vector<std::vector<std::string>> ReadCsv(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false, was_quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Must be tested before the plain closing quote. Inside quotes, a""b reads as a"b; taken
      // singly, the first of the pair would end the field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
    } else if (c == '"' && field.empty() && !was_quoted) {
      quoted = was_quoted = true;
    } else if (c == ',') {
      record.push_back(field);
      field.clear();
      was_quoted = false;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      record.push_back(field);
      out.push_back(record);
      record.clear();
      field.clear();
      was_quoted = false;
      ++i;
    } else {
      EXPECT_NE(c, '\n') << "a bare line feed at " << i;
      field.push_back(c);
    }
  }
  // A CRLF outside quotes clears both field and record, so anything left over means the text was
  // cut off or a quote was never closed.
  EXPECT_TRUE(field.empty() && record.empty() && !quoted) << "the last record is not ended";
  return out;
}

// The store's rows in [since, until) (its own timestamp texts), by time
// then row id.
std::vector<Change> FromStore(const std::string& path, const std::string& since,
                              const std::string& until) {
  std::vector<Change> out;
  for (const auto& row : testutil::Query(
           path, "SELECT h.parsed, i.name, h.parser, h.compra, h.venta FROM histories h "
                 "JOIN institutions i ON i.id = h.name_id WHERE h.parsed >= '" + since +
                     "' AND h.parsed < '" + until + "' ORDER BY h.parsed, h.id")) {
    std::string t = row[0];
    t[10] = 'T';
    out.push_back({t + "Z", row[1], row[2], std::strtod(row[3].c_str(), nullptr),
                   std::strtod(row[4].c_str(), nullptr), ""});
  }
  return out;
}

std::vector<Change> FromCsv(const std::string& text) {
  std::vector<std::vector<std::string>> records = ReadCsv(text);
  EXPECT_FALSE(records.empty());
  if (records.empty()) return {};
  EXPECT_EQ(records[0], (std::vector<std::string>{"time", "institution", "source", "buy", "sell",
                                                   "suspect"}));
  std::vector<Change> out;
  for (size_t i = 1; i < records.size(); ++i) {
    const auto& r = records[i];
    EXPECT_EQ(r.size(), 6u);
    if (r.size() != 6) continue;
    out.push_back({r[0], r[1], r[2], std::strtod(r[3].c_str(), nullptr),
                   std::strtod(r[4].c_str(), nullptr), r[5]});
  }
  return out;
}

std::vector<Change> FromJson(const std::string& text, nlohmann::json* whole) {
  *whole = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(whole->is_discarded()) << text.substr(0, 200);
  std::vector<Change> out;
  if (whole->is_discarded()) return out;
  for (const nlohmann::json& c : (*whole)["changes"]) {
    EXPECT_EQ(c.size(), 6u) << c;
    out.push_back({c["time"], c["institution"], c["source"], c["buy"], c["sell"], c["suspect"]});
  }
  return out;
}

// Takes the expected rows straight from the store by SQL and compares both formats with them, so
// the two outputs are also held to each other, order included.
TEST(DataOut, CsvAndJsonHoldTheWindowsRows) {
  testutil::TempDir dir;
  const std::string store = dir.File("rates.db");
  ASSERT_TRUE(report::fixture::WriteMarket(store).ok());
  struct Case {
    std::vector<std::string> window;
    // `until` is exclusive. A bare day given to --until counts in full, so 2024-02-20 becomes
    // 2024-02-21 00:00:00, while a time such as 18:30 is the bound itself.
    std::string since, until;  // in the store's text
    nlohmann::json from, to;   // what the JSON says of the window
  } cases[] = {
      {{}, "0000", "9999", nullptr, nullptr},
      {{"--since", "2024-02-10"}, "2024-02-10 00:00:00", "9999", "2024-02-10T00:00:00Z", nullptr},
      {{"--since", "2024-02-10", "--until", "2024-02-20"}, "2024-02-10 00:00:00",
       "2024-02-21 00:00:00", "2024-02-10T00:00:00Z", "2024-02-21T00:00:00Z"},
      {{"--since", "2024-02-12T13:05", "--until", "2024-02-12T18:30"}, "2024-02-12 13:05:00",
       "2024-02-12 18:30:00", "2024-02-12T13:05:00Z", "2024-02-12T18:30:00Z"},
      {{"--until", "2024-01-15"}, "0000", "2024-01-16 00:00:00", nullptr, "2024-01-16T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since + " to " + c.until);
    const std::vector<Change> want = FromStore(store, c.since, c.until);
    if (c.since == "0000" && c.until == "9999") {
      // Pins the size of the fixture, so the comparisons cannot pass with both sides empty.
      EXPECT_EQ(want.size(), 1848u);
    }

    std::vector<std::string> args = {"--format", "csv", store};
    args.insert(args.begin(), c.window.begin(), c.window.end());
    testutil::ProcResult r = Report(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(FromCsv(r.out), want);

    // Replaces the value of --format, which follows the window's arguments. With --since and its
    // day in front, "csv" is at index 2 + 1 = 3.
    args[c.window.size() + 1] = "json";
    r = Report(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    nlohmann::json whole;
    EXPECT_EQ(FromJson(r.out, &whole), want);
    EXPECT_EQ(whole["from"], c.from);
    EXPECT_EQ(whole["until"], c.to);
  }
}

// Names as a hostile or broken page could leave them: what a spreadsheet
// would run as a formula is defused, everything else kept as it is.
TEST(DataOut, NamesAsTheyAreFormulasDefused) {
  testutil::TempDir dir;
  const std::string store = dir.File("rates.db");
  // The fifth name holds a comma, quotes and a line break at once, so its record spans two lines
  // of the file and must still be read as one.
  const std::vector<std::string> names = {
      "=HYPERLINK(\"http://x\",\"y\")", "+1", "-2", "@SUM(A1)", "banco, \"el\" de\r\nlínea",
      "Ñandú 銀行", "plain"};
  std::vector<report::testing::Change> changes;
  for (size_t i = 0; i < names.size(); ++i) {
    // Each name gets a day of its own, 01 to 07, so the rows come back in the order of `names` and
    // index i fits all the lists. The source "b,c" makes that column need quotes too.
    changes.push_back({names[i], i % 2 ? "inf" : "b,c", 58.0 + i * 0.01, 59.1 + i * 0.1,
                       "2024-02-0" + std::to_string(i + 1) + " 10:00:00"});
  }
  report::testing::MakeStore(store, changes);

  testutil::ProcResult csv = Report({"--format", "csv", store});
  ASSERT_EQ(csv.exit_code, 0) << csv.err;
  const std::vector<Change> rows = FromCsv(csv.out);
  testutil::ProcResult json = Report({"--format", "json", store});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  nlohmann::json whole;
  const std::vector<Change> objects = FromJson(json.out, &whole);
  ASSERT_EQ(rows.size(), names.size());
  ASSERT_EQ(objects.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const bool formula = std::string("=+-@").find(names[i][0]) != std::string::npos;
    EXPECT_EQ(rows[i].institution, (formula ? "'" : "") + names[i]);
    EXPECT_EQ(rows[i].source, changes[i].parser);
    EXPECT_EQ(rows[i].buy, changes[i].buy);
    // The apostrophe belongs to CSV alone; a script reading JSON would otherwise have to strip it.
    EXPECT_EQ(objects[i].institution, names[i]);  // JSON is for programs: as stored
    EXPECT_EQ(objects[i].sell, changes[i].sell);
  }
}

TEST(DataOut, AnEmptyWindowAndAnUnreadableStore) {
  testutil::TempDir dir;
  const std::string store = dir.File("rates.db");
  report::testing::MakeStore(store, {{"a", "inf", 58, 59, "2024-02-01 10:00:00"}});
  testutil::ProcResult r = Report({"--format", "json", "--since", "2024-03-01", store});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out),
            nlohmann::json::parse(R"({"from":"2024-03-01T00:00:00Z","until":null,"changes":[]})"));
  r = Report({"--format", "csv", "--until", "2024-01-01", store});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "time,institution,source,buy,sell,suspect\r\n");

  // Nothing written, not even the header, when the store cannot be read.
  const std::string out = dir.File("rates.csv");
  r = Report({"--format", "csv", "--out", out, dir.File("missing.db")});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testutil::ListDir(dir.path()), (std::vector<std::string>{"rates.db"}));
}

// The store with errors planted in it: exactly those changes are suspect,
// with their reasons, in the history and in the latest figures (one row per
// institution and reader, with its local time and its source's status).
TEST(DataOut, SuspectChangesAndTheLatestFigures) {
  testutil::TempDir dir;
  const std::string store = dir.File("rates.db");
  ASSERT_TRUE(report::fixture::WriteMarket(store, {.planted = true}).ok());
  const std::map<std::string, std::string> planted = {
      {"banco caribe inf", "buy not above 0"},
      {"banreservas brd", "sell off the market (median 59.25)"},
      {"sct agente de cambio inf", "buy not above 0"},
      {"mil cambio inf", "sell below buy"},
      {"capla inf", "buy off the market (median 58.225)"},
  };
  testutil::ProcResult r = Report({"--format", "csv", store});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> suspect;
  for (const Change& c : FromCsv(r.out)) {
    if (!c.suspect.empty()) suspect[c.institution + " " + c.source] = c.suspect;
  }
  EXPECT_EQ(suspect, planted);
  // Only the window is written, but it is checked against the market
  // before it: the same reasons.
  r = Report({"--format", "json", "--since", "2024-02-12", "--until", "2024-02-13", store});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json whole;
  suspect.clear();
  for (const Change& c : FromJson(r.out, &whole)) {
    if (!c.suspect.empty()) suspect[c.institution + " " + c.source] = c.suspect;
  }
  EXPECT_EQ(suspect, (std::map<std::string, std::string>{
                         {"banreservas brd", "sell off the market (median 59.25)"}}));

  const std::string metrics = dir.File("metrics");
  std::filesystem::create_directory(metrics);
  ASSERT_TRUE(report::fixture::WriteMetricsRun(metrics, "inf", metrics::Now() - 60, 1).ok());
  testutil::ProcResult csv = testutil::Run(
      {RATE_REPORT, "--format", "csv", "--latest", "--metrics", metrics, store},
      {{"TZ", "America/Santo_Domingo"}});
  ASSERT_EQ(csv.exit_code, 0) << csv.err;
  const std::vector<std::vector<std::string>> rows = ReadCsv(csv.out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "local_time", "institution", "source", "buy",
                                               "sell", "spread", "suspect", "status"}));
  std::set<std::string> series;
  std::map<std::string, std::string> latest_suspect;
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string>& row = rows[i];
    ASSERT_EQ(row.size(), 9u);
    EXPECT_TRUE(series.insert(row[2] + " " + row[3]).second) << "twice: " << row[2];
    // The same moment, four hours behind, as a spreadsheet reads a time.
    std::tm utc{}, local{};
    ASSERT_NE(strptime(row[0].c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc), nullptr) << row[0];
    ASSERT_NE(strptime(row[1].c_str(), "%Y-%m-%d %H:%M:%S", &local), nullptr) << row[1];
    EXPECT_EQ(timegm(&utc) - timegm(&local), 4 * 3600) << row[0] << " " << row[1];
    EXPECT_NEAR(std::stod(row[6]), std::stod(row[5]) - std::stod(row[4]), 1e-9);
    if (!row[7].empty()) latest_suspect[row[2] + " " + row[3]] = row[7];
    EXPECT_EQ(row[8], row[3] == "inf" ? "failing" : "unknown") << row[3];
  }
  EXPECT_EQ(series.size(), 67u);  // every institution and reader once
  EXPECT_EQ(latest_suspect,
            (std::map<std::string, std::string>{
                {"sct agente de cambio inf", "buy not above 0"},
                {"mil cambio inf", "sell below buy"},
                {"capla inf", "buy off the market (median 58.225)"}}));

  testutil::ProcResult json = Report({"--format", "json", "--latest", store});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const nlohmann::json j = nlohmann::json::parse(json.out);
  ASSERT_EQ(j["latest"].size(), 67u);
  EXPECT_EQ(j["latest"][0].size(), 9u) << j["latest"][0];
  EXPECT_EQ(j["latest"][0]["status"], "unknown");
  EXPECT_EQ(Report({"--latest", store}).exit_code, 2);  // for csv and json only
}

}  // namespace
