// Reading real store files (written by the store's own code) and the page
// made from them.
#include "report/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "db/test_support.h"
#include "report/dates.h"
#include "report/assets.h"
#include "report/page.h"
#include "report/test_support.h"
#include "testutil/testutil.h"

namespace report {
namespace {

using testing::Change;
using testing::MakeStore;

// Writes small SQLite stores into a temporary directory, reads them back through Load, and checks
// the History it gives or the page RenderPage makes from it. MakeStore writes ordinary changes
// through the store's own operations, while ExecSQL puts in rows those operations are not used for
// here: a repeated name, unreadable values, thousands of changes at once. The reading tests look
// at series, window and counts. The page tests share a fixture and match the HTML as text, so a
// change of markup can fail them. A fixed "now" keeps the end of an open window the same in every
// run.
constexpr int64_t kNow = 1710000000;  // 2024-03-09 16:00:00Z

// Gives null when no series has both the name and the parser. The pointer goes into h.series, so
// it holds only while that History lives and its vector is left as it is.
const Series* Find(const History& h, const std::string& name, const std::string& parser) {
  for (const Series& s : h.series) {
    if (s.name == name && s.parser == parser) return &s;
  }
  return nullptr;
}

// Four changes through MakeStore and one by SQL give three series. The SQL row has an institution
// id of its own, but Load keys a series by name and parser, so it joins "banco b" read by "inf".
TEST(ReadStore, SeriesPerNameAndReader) {
  testutil::TempDir dir;
  const std::string path = dir.File("rates.db");
  MakeStore(path, {
                      {"banco b", "inf", 58.1, 59.1, "2024-02-01 10:00:00"},
                      {"banco b", "bhd", 58.2, 59.2, "2024-02-01 11:00:00"},
                      {"banco a", "inf", 57.0, 58.0, "2024-02-02 10:00:00"},
                      {"banco b", "inf", 58.3, 59.3, "2024-02-03 10:00:00"},
                  });
  // A second institution row with a name already known (the store does
  // not keep names unique): its rows join the same series.
  db::test_support::ExecSQL(path,
                       "INSERT INTO institutions (name, short_name, created) VALUES "
                       "('banco b', 'bb', '2024-02-04 00:00:00');"
                       "INSERT INTO histories (name_id, compra, venta, parser, parsed) VALUES "
                       "(last_insert_rowid(), 58.4, 59.4, 'inf', '2024-02-04 10:00:00');");
  base::Result<History> h = Load(path, {}, kNow, 720);
  ASSERT_TRUE(h.ok()) << h.status.message();
  ASSERT_EQ(h.value.series.size(), 3u);
  // Load sorts by name, then parser. The rows were written in another order, "banco b" with "inf"
  // first, so the order of insertion would fail here.
  const std::vector<std::pair<std::string, std::string>> order = {
      {"banco a", "inf"}, {"banco b", "bhd"}, {"banco b", "inf"}};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(h.value.series[i].name, order[i].first);
    EXPECT_EQ(h.value.series[i].parser, order[i].second);
  }
  // The three changes are 58.1 and 58.3 under the first "banco b" id and 58.4 under the second.
  // The newest by time comes from the second id, so the latest figures also show that the ids were
  // joined.
  const Series* b = Find(h.value, "banco b", "inf");
  EXPECT_EQ(b->changes, 3);
  EXPECT_EQ(b->latest.buy, 58.4);
  EXPECT_EQ(b->latest.sell, 59.4);
  // The window opens at the first change itself, and a change at exactly t0 counts as inside, so
  // nothing is left to carry in from before.
  EXPECT_FALSE(b->before);
  // The window runs from the first change to now.
  EXPECT_EQ(h.value.scale.t0(), base::ParseTimestamp("2024-02-01 10:00:00").value.UnixSeconds());
  // The end of a scale is exclusive. One second past now keeps a change stored at this very second
  // inside the window.
  EXPECT_EQ(h.value.scale.t1(), kNow + 1);
  EXPECT_EQ(h.value.unreadable, 0);
}

// With a window from the 6th through the 12th, 58.0 and 58.1 come before it and the later one is
// carried in; 58.2 and 58.3 are inside; 58.4 comes after the end. Load still has to read the rows
// before `since`, or the chart would have no figure to start from.
TEST(ReadStore, WindowCarriesTheFigureInForce) {
  // Set before LocalDayStart is called, so that local days line up with the UTC texts in the
  // store. It must stay in scope for the whole test, as its destructor puts the old zone back.
  testing::Zone z("UTC");
  testutil::TempDir dir;
  const std::string path = dir.File("rates.db");
  MakeStore(path, {
                      {"bhd", "bhd", 58.0, 59.0, "2024-02-01 10:00:00"},
                      {"bhd", "bhd", 58.1, 59.1, "2024-02-05 10:00:00"},
                      {"bhd", "bhd", 58.2, 59.2, "2024-02-10 10:00:00"},
                      {"bhd", "bhd", 58.3, 59.3, "2024-02-12 10:00:00"},
                      {"bhd", "bhd", 58.4, 59.4, "2024-02-20 10:00:00"},
                      {"late", "inf", 50, 51, "2024-02-25 10:00:00"},
                  });
  Window w{LocalDayStart("2024-02-06"), LocalDayStart("2024-02-12", true)};
  base::Result<History> h = Load(path, w, kNow, 720);
  ASSERT_TRUE(h.ok()) << h.status.message();
  ASSERT_EQ(h.value.series.size(), 1u);  // "late" starts after the window
  const Series& s = h.value.series[0];
  ASSERT_TRUE(s.before);
  EXPECT_EQ(s.before->buy, 58.1);
  EXPECT_EQ(s.changes, 2);
  EXPECT_EQ(s.latest.buy, 58.3);  // the last change before the window ends
  // Bounds given by the caller become the scale as they are, without the extra second that an open
  // end gets.
  EXPECT_EQ(h.value.scale.t0(), *w.since);
  EXPECT_EQ(h.value.scale.t1(), *w.until);
}

// Each added row fails on a different check: a time in another form, a figure stored as text, a
// figure too large for a double (9e999 is read as infinity), and an institution id with no
// institution. The good row written first must still make its series.
TEST(ReadStore, UnreadableRowsAreLeftOutAndCounted) {
  testutil::TempDir dir;
  const std::string path = dir.File("rates.db");
  MakeStore(path, {{"apap", "apa", 58.0, 59.0, "2024-02-01 10:00:00"}});
  db::test_support::ExecSQL(path,
                       "INSERT INTO histories (name_id, compra, venta, parser, parsed) VALUES "
                       "(1, 58.1, 59.1, 'apa', '2024-02-02T10:00:00Z'),"
                       "(1, 'n/a', 59.1, 'apa', '2024-02-03 10:00:00'),"
                       "(1, 58.1, 9e999, 'apa', '2024-02-04 10:00:00'),"
                       "(77, 58.1, 59.1, 'apa', '2024-02-05 10:00:00');");
  base::Result<History> h = Load(path, {}, kNow, 720);
  ASSERT_TRUE(h.ok()) << h.status.message();
  EXPECT_EQ(h.value.unreadable, 4);
  ASSERT_EQ(h.value.series.size(), 1u);
  EXPECT_EQ(h.value.series[0].changes, 1);
  // The count has to reach the reader of the page too, not just the History.
  EXPECT_NE(RenderPage(h.value, PageOptions{kNow}).find("4 stored rows could not be read"), std::string::npos);
}

// The window opens at the first readable time, whatever texts in other
// forms sort before or after it.
TEST(ReadStore, WindowFromTheReadableTimes) {
  testutil::TempDir dir;
  const std::string path = dir.File("rates.db");
  MakeStore(path, {{"apap", "apa", 58.0, 59.0, "2024-02-02 10:00:00"},
                   {"apap", "apa", 58.1, 59.1, "2024-02-05 10:00:00"}});
  // The two texts are meant to be the smallest and the largest in the table, as these are what the
  // engine's min and max give. In the first two cases they are no times, so TimeBounds has to read
  // all rows; in the third the engine's answer is used directly.
  struct Case {
    const char* first;
    const char* last;
  } cases[] = {
      {"0000-00-00 00:00:00", "2099-13-01 00:00:00"},  // the fixed form, but no times
      {"2024-01-01", "yesterday"},
      {"2024-02-02 10:00:00", "2024-02-05 10:00:00"},  // the same as two readable ones
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    // Ids 1 and 2 are the readable rows from MakeStore. Deleting the rest clears out the pair of
    // the case before, so the cases don't add up.
    db::test_support::ExecSQL(
        path, std::string("DELETE FROM histories WHERE id > 2;"
                          "INSERT INTO histories (name_id, compra, venta, parser, parsed) VALUES ") +
                  "(1, 57.0, 58.0, 'apa', '" + c.first + "'), (1, 57.0, 58.0, 'apa', '" + c.last +
                  "');");
    base::Result<History> h = Load(path, {}, kNow, 720);
    ASSERT_TRUE(h.ok()) << h.status.message();
    EXPECT_EQ(h.value.scale.t0(), 1706868000);  // 2024-02-02 10:00:00Z
    EXPECT_EQ(h.value.scale.t1(), kNow + 1);
    // With an end set, the query drops texts that sort after it, such as "yesterday", but the odd
    // first text stays. The minimum is still no time in the first two cases, so the start must
    // again come from reading the rows.
    Window w;
    w.until = 1707300000;  // 2024-02-07 10:00:00Z
    h = Load(path, w, kNow, 720);
    ASSERT_TRUE(h.ok()) << h.status.message();
    EXPECT_EQ(h.value.scale.t0(), 1706868000);
  }
}

TEST(ReadStore, NeverWritesTheFile) {
  testutil::TempDir dir;
  const std::string path = dir.File("rates.db");
  MakeStore(path, {{"apap", "apa", 58.0, 59.0, "2024-02-01 10:00:00"}});
  // Read after MakeStore has returned and closed its store, so the bytes are settled before the
  // comparison.
  const std::string before = testutil::ReadFile(path);
  for (const std::string& uri :
       {path, path + "?_pragma=busy_timeout(5000)", "file:" + path + "?mode=ro"}) {
    base::Result<History> h = Load(uri, {}, kNow, 720);
    ASSERT_TRUE(h.ok()) << uri << ": " << h.status.message();
    EXPECT_EQ(h.value.series.size(), 1u);
  }
  // A setting that would change the file is refused, and changes nothing.
  base::Result<History> h = Load(path + "?_pragma=journal_mode(WAL)", {}, kNow, 720);
  EXPECT_FALSE(h.ok());
  EXPECT_NE(h.status.message().find("readonly database"), std::string::npos) << h.status.message();
  EXPECT_EQ(testutil::ReadFile(path), before);
  EXPECT_EQ(testutil::Query(path, "PRAGMA journal_mode")[0][0], "delete");
}

// Pages of small stores: what the page promises, checked in its text.
class ReportPage : public ::testing::Test {
 protected:
  std::string Render(const std::vector<Change>& changes) {
    const std::string path = dir_.File("rates.db");
    MakeStore(path, changes);
    base::Result<History> h = Load(path, {}, kNow, kOverviewColumns);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and can't be
    // used in a function that gives a string.
    EXPECT_TRUE(h.ok()) << h.status.message();
    return RenderPage(h.value, PageOptions{kNow});
  }
  // The search moves on by one character after each match, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  static size_t CountOf(const std::string& page, const std::string& needle) {
    size_t n = 0;
    for (size_t at = page.find(needle); at != std::string::npos; at = page.find(needle, at + 1)) ++n;
    return n;
  }
  // gtest makes a new fixture object for each test, so every test has a directory and a store of
  // its own.
  testutil::TempDir dir_;
};

// With no rows there are no time bounds, and Load falls back to the day before now. It must
// succeed with no series, and the page then has neither chart nor table.
TEST_F(ReportPage, EmptyStoreSaysNoHistoryYet) {
  const std::string page = Render({});
  EXPECT_NE(page.find("No history yet"), std::string::npos);
  EXPECT_EQ(page.find("<svg"), std::string::npos);
  EXPECT_EQ(page.find("<table"), std::string::npos);
}

TEST_F(ReportPage, SelfContained) {
  const std::string page = Render({{"apap", "apa", 58.0, 59.0, "2024-02-01 10:00:00"},
                                   {"apap", "apa", 58.5, 59.5, "2024-02-05 10:00:00"}});
  // The only link is an empty icon given inline, the only address SVG's
  // namespace name, never fetched, and the only script the page's own.
  std::string rest = std::regex_replace(page, std::regex("xmlns=\"http://www.w3.org/2000/svg\""), "");
  const std::string icon = "<link rel=\"icon\" href=\"data:,\">";
  ASSERT_NE(rest.find(icon), std::string::npos);
  rest.erase(rest.find(icon), icon.size());
  // Links only to the page's own parts, each of which is there.
  const std::regex fragment("href=\"#([a-z0-9-]+)\"");
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), fragment);
       it != std::sregex_iterator(); ++it) {
    EXPECT_NE(rest.find("id=\"" + (*it)[1].str() + "\""), std::string::npos) << (*it)[0];
  }
  rest = std::regex_replace(rest, fragment, "");
  const std::string script = std::string("<script>") + kPageScript + "</script>";
  ASSERT_EQ(CountOf(rest, "<script"), 1u);
  ASSERT_NE(rest.find(script), std::string::npos);
  rest.erase(rest.find(script), script.size());
  for (const char* banned : {"fetch", "XMLHttpRequest", "import", "src", "http", "WebSocket",
                             "EventSource", "sendBeacon", "location", "//"}) {
    EXPECT_EQ(std::string(kPageScript).find(banned), std::string::npos) << banned;
  }
  for (const char* banned : {"<script", "<link", "<img", "<iframe", "@import", "url(", "src=",
                             "href=", "<object", "<embed", "@font-face"}) {
    EXPECT_EQ(rest.find(banned), std::string::npos) << banned;
  }
  EXPECT_EQ(rest.find("http"), std::string::npos);
  EXPECT_EQ(rest.find("//"), std::string::npos);
}

TEST_F(ReportPage, NamesStayAsTheyAreEscapedOnce) {
  const std::string name = "Banco \"A&B\" <Ñandú> l'Épargne 銀行";
  const std::string parser = "<inf>";
  const std::string page = Render({{name, parser, 58.0, 59.0, "2024-02-01 10:00:00"}});
  const std::string escaped = "Banco &quot;A&amp;B&quot; &lt;Ñandú&gt; l&#39;Épargne 銀行";
  // Table cell and its sort key, legend, caption, and two labels (overview
  // line, chart).
  EXPECT_EQ(CountOf(page, escaped), 6u);
  EXPECT_EQ(CountOf(page, "&lt;inf&gt;"), 5u);
  EXPECT_EQ(page.find("<Ñandú>"), std::string::npos);
  EXPECT_EQ(page.find("<inf>"), std::string::npos);
  EXPECT_EQ(page.find("&amp;amp;"), std::string::npos);
}

TEST_F(ReportPage, OnePointIsAFlatLine) {
  const std::string page = Render({{"apap", "apa", 58.25, 59.75, "2024-02-01 10:00:00"}});
  std::smatch m;
  // Cut from the first series figure on, so that the overview's lines before it can't satisfy the
  // searches.
  const std::string series = page.substr(page.find("<figure class=\"series\""));
  for (const char* which : {"buy", "sell"}) {
    ASSERT_TRUE(std::regex_search(series, m,
                                  std::regex(std::string("class=\"line ") + which + "\" d=\"([^\"]*)\"")))
        << which;
    // One move and one horizontal stroke: a V in the path would mean a step, and a single change
    // has nothing to step to.
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex("M[0-9.]+ [0-9.]+H[0-9.]+"))) << m[1];
  }
  EXPECT_EQ(CountOf(series, "<g class=\"change\">"), 1u);
  EXPECT_NE(series.find("buy 58.25 · sell 59.75</title>"), std::string::npos);
}

TEST_F(ReportPage, LongHistoryThinnedKeepingItsExtremes) {
  const std::string path = dir_.File("rates.db");
  MakeStore(path, {{"apap", "apa", 58.0, 59.0, "2024-02-01 10:00:00"}});
  // 5,000 more changes five minutes apart, with a one-change dip and spike.
  db::test_support::ExecSQL(
      path,
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 5000) "
      "INSERT INTO histories (name_id, compra, venta, parser, parsed) "
      "SELECT 1, CASE i WHEN 2500 THEN 50.0 WHEN 2501 THEN 70.0 ELSE 58 + (i % 7) * 0.01 END, "
      "CASE i WHEN 2501 THEN 70.0 ELSE 59 + (i % 5) * 0.01 END, 'apa', strftime('%Y-%m-%d %H:%M:%S', 1706781600 + i * 300, "
      "'unixepoch') FROM k");
  base::Result<History> h = Load(path, {}, kNow, kOverviewColumns);
  ASSERT_TRUE(h.ok()) << h.status.message();
  const std::string page = RenderPage(h.value, PageOptions{kNow});
  const std::string chart = page.substr(page.find("<figure class=\"series\""));

  int64_t drawn = 0, groups = 0;
  bool dip = false, spike = false;
  double y_hi = -1, y_lo = -1;  // where the column with both extremes marks them
  const std::regex mark(
      "<g class=\"change(s)?\"(?: data-n=\"([0-9]+)\")?><title>([^<]*)</title>"
      "(?:<rect class=\"span\" x=\"[0-9.]+\" y=\"([0-9.]+)\" width=\"[0-9.]+\" height=\"([0-9.]+)\")?");
  for (auto it = std::sregex_iterator(chart.begin(), chart.end(), mark);
       it != std::sregex_iterator(); ++it) {
    ++groups;
    drawn += (*it)[1].matched ? std::stoll((*it)[2]) : 1;
    const std::string title = (*it)[3];
    dip |= title.find("buy 50.00 to") != std::string::npos;
    spike |= title.find("to 70.00 ·") != std::string::npos;
    if (title.find("buy 50.00 to 70.00") != std::string::npos) {
      y_hi = std::stod((*it)[4]) + 2;
      y_lo = y_hi + std::stod((*it)[5]) - 4;
    }
  }
  // The buy line's vertical strokes reach both.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(chart, m, std::regex("class=\"line buy\" d=\"([^\"]*)\"")));
  const std::string d = m[1];
  bool reaches_hi = false, reaches_lo = false;
  const std::regex vertical("V([0-9.]+)");
  for (auto it = std::sregex_iterator(d.begin(), d.end(), vertical);
       it != std::sregex_iterator(); ++it) {
    const double y = std::stod((*it)[1]);
    reaches_hi |= std::abs(y - y_hi) <= 0.15;
    reaches_lo |= std::abs(y - y_lo) <= 0.15;
  }
  EXPECT_TRUE(reaches_hi) << y_hi;
  EXPECT_TRUE(reaches_lo) << y_lo;
  EXPECT_EQ(drawn, 5001);  // every change counted in some column
  EXPECT_LE(groups, kSeriesColumns);
  EXPECT_TRUE(dip);
  EXPECT_TRUE(spike);
  EXPECT_NE(chart.find("data-changes=\"5001\""), std::string::npos);
}

// Best goes to sane, current figures only: here the highest buy and the
// lowest sell are each suspect or stale at first, then one by one sane.
TEST_F(ReportPage, BestOnlyForSaneCurrentFigures) {
  const std::vector<testing::Change> base = {{"a", "inf", 58.0, 59.0, "2024-03-09 10:00:00"},
                                            {"b", "inf", 58.6, 59.6, "2024-03-09 10:00:00"},
                                            {"c", "inf", 58.2, 58.9, "2024-03-09 10:00:00"}};
  struct Case {
    const char* what;
    std::vector<testing::Change> more;
    std::string buy, sell;  // the best
  } cases[] = {
      {"all sane", {}, "58.6", "58.9"},
      {"a sell below its buy", {{"d", "inf", 59.5, 58.5, "2024-03-09 11:00:00"}}, "58.6", "58.9"},
      {"a buy of 0", {{"d", "inf", 0, 58.0, "2024-03-09 11:00:00"}}, "58.6", "58.9"},
      {"no decimal point", {{"d", "inf", 5860, 5890, "2024-03-09 11:00:00"}}, "58.6", "58.9"},
      {"unchanged for two days", {{"d", "inf", 58.9, 58.95, "2024-03-07 10:00:00"}}, "58.6",
       "58.9"},
      {"the latest sane again",
       {{"d", "inf", 0, 58.5, "2024-03-09 11:00:00"}, {"d", "inf", 58.7, 58.8, "2024-03-09 12:00:00"}},
       "58.7", "58.8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<testing::Change> changes = base;
    changes.insert(changes.end(), c.more.begin(), c.more.end());
    std::filesystem::remove(dir_.File("rates.db"));  // a store of its own
    const std::string page = Render(changes);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, std::regex("<td class=\"buy best\"[^>]*><data value=\"([^\"]*)\"")));
    EXPECT_EQ(m[1], c.buy);
    ASSERT_TRUE(std::regex_search(page, m, std::regex("<td class=\"sell best\"[^>]*><data value=\"([^\"]*)\"")));
    EXPECT_EQ(m[1], c.sell);
    EXPECT_EQ(CountOf(page, " best\""), 2u);
    // Without scripts the table is in order best buy first.
    ASSERT_TRUE(std::regex_search(page, m, std::regex("<tbody class=\"offers\"><tr [^>]*><td [^>]*>"
                                                      "<a [^>]*>[^<]*</a>[^/]*</td><td class=\"buy best\"")));
  }
}

}  // namespace
}  // namespace report
