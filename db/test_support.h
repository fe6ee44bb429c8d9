// What the store's tests share: opening a store, writing SQL into a file,
// and capturing the store's log lines.
#ifndef DB_TEST_SUPPORT_H_
#define DB_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "db/db.h"

namespace db::test_support {

// Runs `sql` on the file at `path` with a connection of its own.
inline void ExecSQL(const std::string& path, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err);
  const std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(conn);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << msg;
}

// Dial and, when `tables`, CreateTables; a failure fails the test and gives
// null.
inline std::unique_ptr<DB> OpenStore(const std::string& dburi, const base::Logger& log,
                                     bool tables = true, Options options = {}) {
  base::Result<std::unique_ptr<DB>> store = Dial(dburi, log, options);
  EXPECT_TRUE(store.ok()) << store.status.message();
  if (!store.ok()) return nullptr;
  if (tables) {
    base::Status s = store.value->CreateTables();
    EXPECT_TRUE(s.ok()) << s.message();
    if (!s.ok()) return nullptr;
  }
  return std::move(store.value);
}

// A logger whose lines are kept. Rest() gives each line from "level" on,
// so that tests can compare whole lines without the moment of the call.
class LogCapture {
 public:
  LogCapture()
      : lines_(std::make_shared<Lines>()),
        logger_([l = lines_](std::string_view line) {
          std::lock_guard<std::mutex> g(l->mu);
          l->all.emplace_back(line);
        }) {}

  const base::Logger& logger() const { return logger_; }

  std::vector<std::string> Rest() const {
    std::lock_guard<std::mutex> g(lines_->mu);
    std::vector<std::string> out;
    for (const std::string& line : lines_->all) {
      const size_t at = line.find("\"level\"");
      out.push_back(at == std::string::npos ? line : "{" + line.substr(at));
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lines_->mu);
    lines_->all.clear();
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> all;
  };
  std::shared_ptr<Lines> lines_;
  base::Logger logger_;
};

}  // namespace db::test_support

#endif  // DB_TEST_SUPPORT_H_
