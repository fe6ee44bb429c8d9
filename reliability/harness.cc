#include "reliability/harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "proc/child.h"
#include "proc/environment.h"
#include "proc/table.h"

namespace reliability {
namespace {

// Whether the NUL-separated list `env` holds TMPDIR=`dir`, or a TMPDIR
// below it.
bool HasTmpdirIn(const std::string& env, const std::string& dir) {
  // The slash test below keeps a sibling out: for /tmp/a, "TMPDIR=/tmp/a/x" matches and
  // "TMPDIR=/tmp/ab" does not. A longer entry with this prefix has a character at entry.size(), so
  // the index stays in range.
  const std::string entry = "TMPDIR=" + dir;
  size_t start = 0;
  while (start < env.size()) {
    size_t end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    const std::string_view kv(env.data() + start, end - start);
    if (kv == entry || (kv.starts_with(entry) && kv[entry.size()] == '/')) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace


Tag::Tag() {
  char templ[] = "/tmp/crawler-tag.XXXXXX";
  if (!mkdtemp(templ)) {
    // dir_ stays empty here, which makes Processes() return nothing and the destructor remove
    // nothing.
    ADD_FAILURE() << "cannot make a tag directory";
    return;
  }
  dir_ = templ;
  // mkdtemp gives mode 0700; this opens the directory to every user, with the sticky bit, as /tmp
  // is.
  chmod(dir_.c_str(), 01777);
}

Tag::~Tag() {
  // Kill before removing, so that no live process goes on writing into the directory. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  for (pid_t pid : Processes()) kill(pid, SIGKILL);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::vector<std::string> Tag::Leftovers() const { return testutil::ListDir(dir_); }

std::vector<pid_t> Tag::Processes(const std::string& cmd_part) const {
  std::vector<pid_t> out;
  for (const proc::ProcessInfo& p : proc::ListProcesses()) {
    // Zombies have already exited and only await reaping, so they don't count as left behind. The
    // empty dir_ check is vital: the entry would be a bare "TMPDIR=", matching any process with an
    // absolute TMPDIR, and callers kill what is returned.
    if (p.pid == getpid() || p.state == 'Z' || dir_.empty()) continue;
    if (!cmd_part.empty() && p.cmdline.find(cmd_part) == std::string::npos) continue;
    const std::string env = ReadProcFile("/proc/" + std::to_string(p.pid) + "/environ");
    if (HasTmpdirIn(env, dir_)) out.push_back(p.pid);
  }
  return out;
}

// Returns how many processes remain, 0 once all are gone; at the deadline it gives the last count
// instead of failing.
size_t Tag::WaitGone(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t n = Processes().size();
  while (n > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    n = Processes().size();
  }
  return n;
}

std::string Tag::List() const {
  std::string out;
  for (pid_t pid : Processes()) {
    // The process may end between the search and this read; its pid is then listed with no command
    // line.
    std::optional<proc::ProcessInfo> p = proc::ReadProcess(pid);
    out += std::to_string(pid) + ": " + (p ? p->cmdline.substr(0, 200) : "") + "\n";
  }
  return out;
}

std::unique_ptr<testutil::Child> StartCrawler(testutil::Crawl& crawl, const Tag& tag,
                                              const std::optional<std::string>& who,
                                              const testutil::EnvChanges& env,
                                              const std::vector<std::string>& prefix,
                                              const std::string& binary) {
  testutil::EnvChanges all = {{"DBURI", crawl.dburi()},
                              {"NATSURI", crawl.nats().url()},
                              {"WHO", who},
                              {"TMPDIR", tag.dir()}};
  // The caller's entries win, as when a test passes its own DBURI with a busy timeout. Overriding
  // TMPDIR would hide the run from its tag.
  for (const auto& [k, v] : env) all[k] = v;
  // The prefix comes first, so a wrapper such as "sh -c" receives the binary as its argument and
  // can exec it.
  std::vector<std::string> argv = prefix;
  argv.push_back(binary);
  return std::make_unique<testutil::Child>(argv, all);
}

testutil::ProcResult WaitCrawler(testutil::Child& child, const Tag& tag,
                                 std::chrono::milliseconds timeout) {
  std::atomic<bool> done{false};
  std::string stragglers;
  // A surviving child can hold the crawler's output open and keep Wait from returning. The
  // watchdog looks for the crawler as a zombie, exited but not yet reaped, allows 20 seconds, then
  // kills whatever carries the tag.
  std::thread watchdog([&] {
    std::optional<std::chrono::steady_clock::time_point> ended;
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!ended) {
        const std::optional<proc::ProcessInfo> p = proc::ReadProcess(child.pid());
        if (p && p->state == 'Z') {
          ended = std::chrono::steady_clock::now();
        }
      } else if (std::chrono::steady_clock::now() - *ended > std::chrono::seconds(20)) {
        stragglers = tag.List();
        for (pid_t pid : tag.Processes()) kill(pid, SIGKILL);
        // Restarts the 20 seconds, so the kill is repeated if Wait is still blocked.
        ended = std::chrono::steady_clock::now();
      }
    }
  });
  testutil::ProcResult r = child.Wait(timeout);
  done = true;
  // The join must precede the read of stragglers, which the two threads share without a lock.
  watchdog.join();
  if (!stragglers.empty()) {
    ADD_FAILURE() << "processes outlived the crawler, holding its output open:\n" << stragglers
                  << Describe(r);
  }
  return r;
}

bool WaitForHit(testutil::HttpServer& pages, const std::string& path,
                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pages.hits(path) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

void WritePage(const std::string& root, const std::string& module, const std::string& html) {
  std::filesystem::create_directories(root + "/" + module);
  testutil::WriteFile(root + "/" + module + "/sample.html", html);
}

std::string IntegrityCheck(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database that would
  // pass the check.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
      // A sound file yields the single row "ok"; otherwise the first row describes a problem. The
      // text is copied into result before finalize frees it.
      result = sqlite3_step(st) == SQLITE_ROW
                   ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                   : sqlite3_errmsg(db);
      sqlite3_finalize(st);
    } else {
      result = sqlite3_errmsg(db);
    }
  }
  // Also needed after a failed open, which can still leave a handle; closing null does nothing.
  sqlite3_close(db);
  return result;
}

long long QueryNumber(const std::string& db_path, const std::string& sql) {
  const auto rows = testutil::Query(db_path, sql);
  if (rows.empty() || rows[0].empty()) {
    ADD_FAILURE() << "no result for " << sql;
    // Callers expect counts, so -1 cannot pass for a real answer.
    return -1;
  }
  return std::atoll(rows[0][0].c_str());
}

long long Count(const std::string& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return n;
}

bool WaitCount(const std::string& db, const std::string& sql, long long n,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Count(db, sql) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string Describe(const testutil::ProcResult& r) {
  std::ostringstream s;
  s << "exit " << r.exit_code << " signal " << r.signal << " after " << r.seconds << " s\n";
  const auto lines = r.Lines();
  // Keeps the last 30 lines, where the run's final line is: 45 lines start at index 15. The
  // comparison prevents the unsigned subtraction from wrapping on shorter output.
  const size_t from = lines.size() > 30 ? lines.size() - 30 : 0;
  for (size_t i = from; i < lines.size(); ++i) s << "  " << lines[i].substr(0, 400) << "\n";
  const std::string err = r.err.size() > 3000 ? r.err.substr(r.err.size() - 3000) : r.err;
  s << "stderr: " << err;
  return s.str();
}

}  // namespace reliability
