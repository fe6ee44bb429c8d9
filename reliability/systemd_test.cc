// The shipped systemd units must load cleanly (`systemd-analyze verify`
// reports every unknown key, bad value and missing binary), keep their
// sandbox tight, schedule as they say, and agree with the settings file, the
// service user and the directories made for it.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace {

const char* kAnalyze = "/usr/bin/systemd-analyze";
const char* kSysusers = "/usr/bin/systemd-sysusers";
const char* kTmpfiles = "/usr/bin/systemd-tmpfiles";

std::string Deploy(const std::string& file) { return testutil::SourceDir() + "/deploy/" + file; }
std::string Service() { return Deploy("systemd/rate-crawler@.service"); }
std::string ReportService() { return Deploy("systemd/rate-report.service"); }

// The unit files in deploy/systemd whose names end in `suffix`.
std::vector<std::string> Units(const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(Deploy("systemd"))) {
    const std::string name = e.path().filename();
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The values of every `key=` line of a unit or settings file, in order;
// one pair of single quotes around a value is dropped.
std::vector<std::string> Values(const std::string& path, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(testutil::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    out.push_back(v);
  }
  return out;
}

std::string Value(const std::string& path, const std::string& key) {
  const std::vector<std::string> v = Values(path, key);
  EXPECT_EQ(v.size(), 1u) << key << "= in " << path;
  return v.empty() ? "" : v.back();
}

// The environment a crawl gets under the unit: its Environment= lines,
// then the settings file (EnvironmentFile= wins), as systemd builds it.
std::map<std::string, std::string> UnitEnvironment() {
  std::map<std::string, std::string> env;
  for (const std::string& assignment : Values(Service(), "Environment")) {
    const size_t eq = assignment.find('=');
    env[assignment.substr(0, eq)] = assignment.substr(eq + 1);
  }
  std::istringstream in(testutil::ReadFile(Deploy("systemd/env.example")));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    env[line.substr(0, eq)] = Values(Deploy("systemd/env.example"), line.substr(0, eq)).back();
  }
  return env;
}

// Seconds of a systemd time span such as "15min", "90s" or "900".
long Seconds(const std::string& span) {
  std::smatch m;
  EXPECT_TRUE(std::regex_match(span, m, std::regex(R"((\d+)\s*(s|min|h)?)"))) << span;
  if (m.empty()) return 0;
  const long n = std::stol(m[1]);
  return m[2] == "min" ? n * 60 : m[2] == "h" ? n * 3600 : n;
}

// `text` with every line starting with `key=` set to `key=value`.
std::string SetKey(std::string text, const std::string& key, const std::string& value) {
  size_t pos = 0;
  int found = 0;
  while ((pos = text.find("\n" + key + "=", pos)) != std::string::npos) {
    const size_t start = pos + 1;
    const size_t end = text.find('\n', start);
    text.replace(start, end - start, key + "=" + value);
    pos = start;
    ++found;
  }
  EXPECT_GT(found, 0) << "no " << key << "= in the unit";
  return text;
}

// `path` as one word of a unit's command line, wherever the build lives (a
// directory with a blank, a quote or a percent sign in its name).
std::string UnitQuoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// `text` with every `from` replaced by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Every unit: each task's crawl and timer, the report's, the slice.
TEST(SystemdUnits, VerifyCleanForEveryTask) {
  testutil::NeedTool(kAnalyze);
  testutil::TempDir dir;
  // The programs and the settings file live elsewhere in production; point
  // them at files that exist here so that verify checks the rest.
  const struct {
    std::string installed, here;
  } programs[] = {{"/opt/rate-crawler/bin/crawler", testutil::CrawlerBinary()},
                  {"/opt/rate-crawler/bin/rate-report", RATE_REPORT}};
  testutil::WriteFile(dir.File("env"), testutil::ReadFile(Deploy("systemd/env.example")));
  std::vector<std::string> argv = {kAnalyze, "verify"};
  for (const char* suffix : {".service", ".timer", ".slice"}) {
    for (const std::string& path : Units(suffix)) {
      std::string unit = testutil::ReadFile(path);
      ASSERT_FALSE(unit.empty()) << path;
      for (const auto& p : programs) {
        const std::string here = std::filesystem::exists(p.here) ? p.here : "/bin/true";
        unit = ReplaceAll(unit, "\nExecStart=" + p.installed, "\nExecStart=" + UnitQuoted(here));
      }
      if (unit.find("\nEnvironmentFile=") != std::string::npos) {
        unit = SetKey(unit, "EnvironmentFile", dir.File("env"));
      }
      const std::string name = std::filesystem::path(path).filename();
      testutil::WriteFile(dir.File(name), unit);
      if (name.find("@.") == std::string::npos) argv.push_back(dir.File(name));
    }
  }
  for (const char* task : {"apa", "bcd", "brd", "bnc", "vimenca", "bhd", "bpd", "scotia", "inf"}) {
    argv.push_back(dir.File(std::string("rate-crawler@") + task + ".service"));
    argv.push_back(dir.File(std::string("rate-crawler@") + task + ".timer"));
  }
  const testutil::ProcResult r = testutil::Run(argv, {}, std::chrono::minutes(1));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Unknown keys and bad values are only warnings to verify: any output
  // counts as a fault.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

// The settings file is read by systemd (EnvironmentFile=) and sourced by
// the shell in the cron example, so every assignment must mean the same to
// both: check that a shell reads back what the file holds.
TEST(SystemdUnits, EnvironmentExampleReadsTheSameInAShell) {
  const std::string file = testutil::SourceDir() + "/deploy/systemd/env.example";
  const testutil::ProcResult r = testutil::Run(
      {"/bin/sh", "-c", "set -a; . \"$0\" && printf '%s' \"$DBURI\"", file}, {},
      std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "/var/lib/rate-crawler/rates.db?_pragma=busy_timeout(10000)&_pragma=journal_mode(WAL)&_txlock=immediate")
      << r.err;
}

// A service's sandbox as systemd rates it, with the lines of the rating.
struct Rating {
  double exposure = 99;
  std::string out;
};
Rating Security(const std::string& unit) {
  const testutil::ProcResult r = testutil::Run(
      {kAnalyze, "security", "--offline=true", "--no-pager", unit}, {}, std::chrono::minutes(1));
  std::smatch m;
  EXPECT_TRUE(std::regex_search(r.out, m, std::regex(R"(Overall exposure level for \S+: (\d+\.\d))")))
      << r.out << r.err;
  return {m.empty() ? 99 : std::stod(m[1]), r.out + r.err};
}

// The crawl needs the browsers' sandboxes (namespaces, executable memory,
// the internet): at most 4.5 ("OK"). The report reads a file and writes
// one: at most 3.0.
TEST(SystemdUnits, SecurityExposureOfEachService) {
  testutil::NeedTool(kAnalyze);
  const struct {
    std::string unit;
    double at_most;
  } cases[] = {{Service(), 4.5}, {ReportService(), 3.0}};
  for (const auto& c : cases) {
    const Rating rating = Security(c.unit);
    EXPECT_LE(rating.exposure, c.at_most) << c.unit << "\n" << rating.out;
  }
}

// Every setting that systemd still counts as an exposure is there on
// purpose: a comment names it, or the comment just above its line says
// "Exposed".
TEST(SystemdUnits, EveryRemainingExposureSaysWhy) {
  testutil::NeedTool(kAnalyze);
  for (const std::string& service : {Service(), ReportService()}) {
    SCOPED_TRACE(service);
    const Rating rating = Security(service);
    std::vector<std::string> lines;
    std::istringstream unit(testutil::ReadFile(service));
    for (std::string line; std::getline(unit, line);) lines.push_back(line);

    auto explained = [&](const std::string& key) {
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("#", 0) == 0 && lines[i].find(key + "=") != std::string::npos) return true;
        if (lines[i].rfind(key + "=", 0) != 0) continue;
        for (size_t j = i; j-- > 0 && lines[j].rfind("#", 0) == 0;) {
          if (lines[j].find("Exposed") != std::string::npos) return true;
        }
      }
      return false;
    };
    int exposures = 0;
    std::istringstream out(rating.out);
    const std::regex exposed(R"(^\S+ ([A-Za-z]+)=)");
    for (std::string line; std::getline(out, line);) {
      std::smatch m;
      if (line.rfind("\u2717", 0) != 0 || !std::regex_search(line, m, exposed)) continue;
      ++exposures;
      EXPECT_TRUE(explained(m[1])) << "no reason given for " << line;
    }
    EXPECT_GT(exposures, 0) << rating.out;
  }
}

// Persistent= catches up only on a calendar (OnCalendar=): with monotonic
// timers alone it is silently without effect.
TEST(SystemdUnits, TimersThatCatchUpHaveACalendar) {
  const std::vector<std::string> timers = Units(".timer");
  ASSERT_FALSE(timers.empty());
  for (const std::string& timer : timers) {
    const std::vector<std::string> persistent = Values(timer, "Persistent");
    if (persistent.empty() || persistent.back() != "true") continue;
    EXPECT_FALSE(Values(timer, "OnCalendar").empty()) << timer << ": Persistent=true without OnCalendar=";
  }
}

// Bytes of a systemd size such as "3G" or "512M".
double Bytes(const std::string& size) {
  std::smatch m;
  EXPECT_TRUE(std::regex_match(size, m, std::regex(R"((\d+(?:\.\d+)?)([KMGT]?))"))) << size;
  if (m.empty()) return 0;
  const std::string units = "KMGT";
  const size_t power = m[2].length() ? units.find(m[2].str()[0]) + 1 : 0;
  return std::stod(m[1]) * std::pow(1024.0, power);
}

// Every service runs in a slice of deploy/systemd that caps the memory of
// all of them together (crawls that overlap) above each one's own cap.
TEST(SystemdUnits, ServicesShareASliceThatCapsTheirMemory) {
  for (const std::string& service : Units(".service")) {
    SCOPED_TRACE(service);
    const std::string name = Value(service, "Slice");
    ASSERT_FALSE(name.empty());
    const std::string slice = Deploy("systemd/" + name);
    ASSERT_TRUE(std::filesystem::exists(slice)) << slice;
    const double cap = Bytes(Value(slice, "MemoryMax"));
    EXPECT_GT(cap, Bytes(Value(service, "MemoryMax")));
    EXPECT_LE(Bytes(Value(slice, "MemoryHigh")), cap);
  }
}

// The crawler's own deadline ends a stuck run (its ERROR line, its browsers
// ended) before systemd's start timeout kills the group without a word.
TEST(SystemdUnits, RunDeadlineEndsBeforeTheStartTimeout) {
  const std::map<std::string, std::string> env = UnitEnvironment();
  ASSERT_TRUE(env.count("RUN_TIMEOUT"));
  EXPECT_LT(std::stol(env.at("RUN_TIMEOUT")), Seconds(Value(Service(), "TimeoutStartSec")));
}

// Under ProtectSystem=strict only the state directory and ReadWritePaths=
// can be written: every place a crawl writes to must be one of them.
TEST(SystemdUnits, EveryPathACrawlWritesIsWritableInTheSandbox) {
  EXPECT_EQ(Value(Service(), "ProtectSystem"), "strict");
  std::vector<std::string> writable = {"/var/lib/" + Value(Service(), "StateDirectory") + "/"};
  for (std::string p : Values(Service(), "ReadWritePaths")) {
    if (!p.empty() && p[0] == '-') p = p.substr(1);
    writable.push_back(p + "/");
  }
  std::map<std::string, std::string> env = UnitEnvironment();
  const std::string dburi = env["DBURI"];
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"the store", dburi.substr(0, dburi.find('?'))},
      {"SNAPSHOT_DIR", env["SNAPSHOT_DIR"] + "/"},
      {"METRICS_DIR", env["METRICS_DIR"] + "/"},
      {"WorkingDirectory", Value(Service(), "WorkingDirectory") + "/"},
  };
  for (const auto& c : cases) {
    std::string path = std::regex_replace(c.path, std::regex("^%S/"), "/var/lib/");
    bool inside = false;
    for (const std::string& w : writable) inside = inside || path.rfind(w, 0) == 0;
    EXPECT_TRUE(inside) << c.what << " at " << path << " cannot be written";
  }
}

// The sysusers.d file makes the user and group the unit runs as, with the
// state directory as its home.
TEST(SystemdUnits, SysusersMakesTheServiceUser) {
  testutil::NeedTool(kSysusers);
  testutil::TempDir root;
  std::filesystem::create_directories(root.File("etc"));
  const testutil::ProcResult r = testutil::Run(
      {kSysusers, "--root=" + root.path(), Deploy("sysusers.d/rate-crawler.conf")}, {},
      std::chrono::minutes(1));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string user = Value(Service(), "User");
  const std::string home = "/var/lib/" + Value(Service(), "StateDirectory");
  EXPECT_TRUE(std::regex_search(testutil::ReadFile(root.File("etc/passwd")),
                                std::regex("(^|\n)" + user + ":x:\\d+:\\d+:[^:]*:" + home +
                                           ":/usr/sbin/nologin\n")))
      << testutil::ReadFile(root.File("etc/passwd"));
  EXPECT_TRUE(std::regex_search(testutil::ReadFile(root.File("etc/group")),
                                std::regex("(^|\n)" + Value(Service(), "Group") + ":x:")))
      << testutil::ReadFile(root.File("etc/group"));
}

// After the sysusers.d file, the tmpfiles.d file makes the directories a
// crawl writes to, the service user's own but the exporter's, before any
// unit starts (a crawl from cron, the first run by hand).
TEST(SystemdUnits, TmpfilesMakesTheDirectoriesACrawlWrites) {
  testutil::NeedTool(kSysusers);
  testutil::NeedTool(kTmpfiles);
  testutil::TempDir root;
  for (const char* conf : {"sysusers.d", "tmpfiles.d"}) {
    std::filesystem::create_directories(root.File(std::string("usr/lib/") + conf));
    std::filesystem::copy_file(Deploy(std::string(conf) + "/rate-crawler.conf"),
                               root.File(std::string("usr/lib/") + conf + "/rate-crawler.conf"));
  }
  std::filesystem::create_directories(root.File("etc"));
  for (const char* tool : {kSysusers, kTmpfiles}) {
    std::vector<std::string> argv = {tool, "--root=" + root.path()};
    if (tool == kTmpfiles) argv.push_back("--create");
    argv.push_back("rate-crawler.conf");
    const testutil::ProcResult r = testutil::Run(argv, {}, std::chrono::minutes(1));
    ASSERT_EQ(r.exit_code, 0) << tool << "\n" << r.out << r.err;
  }
  std::smatch m;
  const std::string passwd = testutil::ReadFile(root.File("etc/passwd"));
  ASSERT_TRUE(std::regex_search(passwd, m, std::regex(Value(Service(), "User") + ":x:(\\d+):")))
      << passwd;
  const uid_t uid = std::stoul(m[1]);
  std::map<std::string, std::string> env = UnitEnvironment();
  const std::string dburi = env["DBURI"];
  const struct {
    const char* what;
    std::string dir;
    bool own;  // the service user's, mode 0750
  } cases[] = {
      {"the store's directory", std::filesystem::path(dburi.substr(0, dburi.find('?'))).parent_path(), true},
      {"SNAPSHOT_DIR", env["SNAPSHOT_DIR"], true},
      {"BROWSER_CACHE", std::regex_replace(env["BROWSER_CACHE"], std::regex("^%C/"), "/var/cache/"), true},
      {"METRICS_DIR", env["METRICS_DIR"], false},
  };
  for (const auto& c : cases) {
    struct stat st;
    ASSERT_EQ(stat(root.File(c.dir.substr(1)).c_str(), &st), 0) << c.what << " " << c.dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
    if (!c.own) continue;
    EXPECT_EQ(st.st_uid, uid) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << c.what;
  }
}

}  // namespace
