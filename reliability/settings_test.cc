// Odd settings through the real binary: database URIs with strange query
// strings, bus addresses that are not addresses, page variables that are
// not URLs. Each gives a clear error and its exit status, and never costs a
// row that was stored before.
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/harness.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace reliability {
namespace {

using testutil::Crawl;
using testutil::EnvChanges;
using testutil::ProcResult;
using namespace std::chrono_literals;

const std::string kApap = "asociacion popular de ahorros y prestamos";
const Reading kBefore = {kApap, "apap", 58.5, 59.1};
const Reading kAfter = {kApap, "apap", 58.6, 59.1};

// Where a case runs: its database file (already holding one stored
// record), the bus and the page with a changed figure.
struct Place {
  std::string db;
  std::string nats;
  std::string page;
};

struct Setting {
  const char* name;
  std::function<EnvChanges(const Place&)> env;
  int exit_code;
  bool stores;    // the changed figure is stored
  int announced;  // messages that reach the bus
  const char* says;  // a text in standard output or error
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

class Settings : public ::testing::TestWithParam<Setting> {
 protected:
  // One real crawl makes the database every case starts from.
  static void SetUpTestSuite() {
    base_ = new testutil::TempDir();
    Crawl crawl;
    const ProcResult r = crawl.Run("apa", {{"APA", crawl.url("/apa/sample.html")}});
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    std::filesystem::copy_file(crawl.db_path(), base_->File("base.db"));
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }
  static testutil::TempDir* base_;
};

testutil::TempDir* Settings::base_ = nullptr;

TEST_P(Settings, ClearOutcomeAndNothingLost) {
  const Setting& s = GetParam();
  ASSERT_NE(base_, nullptr);
  testutil::TempDir pages;
  WritePage(pages.path(), "apa",
            Replaced(SamplePage("apa"), "<span id=\"currency-buy-USD\">RD$ 58.50</span>",
                        "<span id=\"currency-buy-USD\">RD$ 58.60</span>"));
  Crawl crawl(pages.path());
  std::filesystem::copy_file(base_->File("base.db"), crawl.db_path());
  const Place place{crawl.db_path(), crawl.nats().url(), crawl.url("/apa/sample.html")};
  EnvChanges env = {{"APA", place.page}};
  for (const auto& [k, v] : s.env(place)) env[k] = v;
  Tag tag;
  const ProcResult r = WaitCrawler(*StartCrawler(crawl, tag, "apa", env), tag, 5min);

  EXPECT_EQ(r.exit_code, s.exit_code) << Describe(r);
  EXPECT_NE((r.out + r.err).find(s.says), std::string::npos)
      << "expected to read: " << s.says << "\n" << Describe(r);
  if (r.exit_code != 2) r.JSONLines();  // every line JSON
  std::vector<Reading> want = {kBefore};
  if (s.stores) want.push_back(kAfter);
  EXPECT_EQ(StoredReadings(crawl.db_path()), want);
  EXPECT_EQ(IntegrityCheck(crawl.db_path()), "ok");
  EXPECT_EQ(crawl.Messages(s.announced).size(), static_cast<size_t>(s.announced));
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
}

EnvChanges DbSuffix(const Place& p, const std::string& suffix) {
  return {{"DBURI", p.db + suffix}};
}

std::function<EnvChanges(const Place&)> Db(const std::string& suffix) {
  return [suffix](const Place& p) { return DbSuffix(p, suffix); };
}

std::function<EnvChanges(const Place&)> Set(const std::string& var, const std::string& value) {
  return [var, value](const Place&) { return EnvChanges{{var, value}}; };
}

const Setting kSettings[] = {
    // Query strings the connection layer refuses: the run aborts before a
    // browser starts.
    {"TxlockUnknown", Db("?_txlock=sometimes"), 2, false, 0, "unknown _txlock \"sometimes\""},
    {"TimeFormatUnknown", Db("?_time_format=iso8601"), 2, false, 0,
     "unknown _time_format \"iso8601\""},
    {"VfsConflicting", Db("?vfs=unix&vfs=unix-dotfile"), 2, false, 0,
     "conflicting vfs query parameters: [unix unix-dotfile]"},
    {"VfsMissing", Db("?vfs=nosuchvfs"), 2, false, 0, "no such vfs: nosuchvfs"},
    {"BadEscape", Db("?_pragma=%zz"), 2, false, 0, "invalid URL escape"},
    {"Semicolon", Db("?_pragma=busy_timeout(10);x=1"), 2, false, 0,
     "invalid semicolon separator in query"},
    {"PragmaSyntax", Db("?_pragma=busy_timeout("), 2, false, 0, "pinging database"},
    // A second statement smuggled in an escaped pragma is refused whole.
    {"PragmaInjection", Db("?_pragma=user_version%3D7%3B%20DROP%20TABLE%20histories"), 2, false, 0,
     "only one statement is allowed"},
    {"DirectoryMissing",
     [](const Place& p) { return EnvChanges{{"DBURI", p.db + ".d/none/rates.db"}}; }, 2, false, 0,
     "pinging database"},
    // Query strings that are odd but valid.
    {"EmptyQuery", Db("?"), 0, true, 1, "SUCCESS - task executed"},
    {"EmptyAndUnknownParameters",
     Db("?&&=&unknown=1&_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)"), 0, true, 1,
     "SUCCESS - task executed"},
    {"FileUriWithEngineParameters",
     [](const Place& p) {
       return EnvChanges{{"DBURI", "file:" + p.db + "?cache=shared&_txlock=IMMEDIATE"}};
     },
     0, true, 1, "SUCCESS - task executed"},
    // Read-only: the store refuses the row, and what was not stored is not
    // announced.
    {"FileUriReadOnly",
     [](const Place& p) { return EnvChanges{{"DBURI", "file:" + p.db + "?mode=ro"}}; }, 1, false,
     0, "readonly database"},
    // Bus addresses that cannot be used: the rows are stored, their
    // messages kept for a later run (one ERROR line says what is wrong).
    {"NatsNotAPort", Set("NATSURI", "nats://127.0.0.1:notaport"), 0, true, 0,
     "SUCCESS - task executed"},
    {"NatsGarbage", Set("NATSURI", "::not a url::"), 0, true, 0, "SUCCESS - task executed"},
    {"NatsRefusedThenReal",
     [](const Place& p) { return EnvChanges{{"NATSURI", "nats://127.0.0.1:1," + p.nats}}; }, 0,
     true, 1, "SUCCESS - task executed"},
    {"NatsEmpty", Set("NATSURI", ""), 2, false, 0, "empty connection stream"},
    // JetStream is 1 or 0; 0 is core NATS as without the setting.
    {"JetStreamNotOneOrZero", Set("NATS_JETSTREAM", "yes"), 2, false, 0,
     "NATS_JETSTREAM \"yes\": not 1 or 0"},
    {"JetStreamZero", Set("NATS_JETSTREAM", "0"), 0, true, 1, "SUCCESS - task executed"},
    // Page variables that are not URLs: the navigation fails on both
    // attempts.
    {"PageNotAUrl", Set("APA", "not a url"), 1, false, 0, "could not get info"},
    {"PageEmpty", Set("APA", ""), 1, false, 0, "could not get info"},
    {"PageUnset", [](const Place&) { return EnvChanges{{"APA", std::nullopt}}; }, 1, false, 0,
     "could not get info"},
    {"PageRefused", Set("APA", "http://127.0.0.1:1/"), 1, false, 0, "could not get info"},
    // A run deadline that is not a number of seconds is a broken setting;
    // one the run keeps within changes nothing.
    {"RunTimeoutNotANumber", Set("RUN_TIMEOUT", "soon"), 2, false, 0,
     "RUN_TIMEOUT \"soon\": not a whole number of seconds above 0"},
    {"RunTimeoutZero", Set("RUN_TIMEOUT", "0"), 2, false, 0, "RUN_TIMEOUT \"0\""},
    {"RunTimeoutFraction", Set("RUN_TIMEOUT", "1.5"), 2, false, 0, "RUN_TIMEOUT \"1.5\""},
    {"RunTimeoutKept", Set("RUN_TIMEOUT", "600"), 0, true, 1, "SUCCESS - task executed"},
    {"RunTimeoutEmpty", Set("RUN_TIMEOUT", ""), 0, true, 1, "SUCCESS - task executed"},
    // The browsers' isolation: the private namespaces (the default, also
    // by name), or the container's, refused where the crawler does not
    // head a container; any other value is a broken setting.
    {"IsolationNamespaces", Set("BROWSER_ISOLATION", "namespaces"), 0, true, 1,
     "SUCCESS - task executed"},
    {"IsolationContainer", Set("BROWSER_ISOLATION", "container"), 2, false, 0,
     "BROWSER_ISOLATION=container: "},
    {"IsolationUnknown", Set("BROWSER_ISOLATION", "jail"), 2, false, 0,
     "BROWSER_ISOLATION \"jail\": not namespaces or container"},
};

INSTANTIATE_TEST_SUITE_P(Odd, Settings, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<Setting>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace reliability
