// Opening one connection as the data source says: flags, extended result
// codes, then the pragmas.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "db/internal.h"
#include "db/source.h"

namespace db {
namespace {

// The busy timeout the connection was given (by a "_pragma"), in ms.
int BusyTimeoutMs(sqlite3* conn) {
  sqlite3_stmt* st = nullptr;
  int ms = 0;
  if (sqlite3_prepare_v2(conn, "PRAGMA busy_timeout", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    ms = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  return ms;
}

// Runs `st` to its end. Switching the journal mode fails at once when
// another connection holds a lock, without the busy handler; such a
// statement is tried again for as long as the busy timeout allows, so that
// crawls started together all get through.
int StepThroughBusy(sqlite3* conn, sqlite3_stmt* st) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  for (;;) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    const int primary = rc & 0xFF;
    if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) return rc;
    if (!deadline) deadline = Clock::now() + std::chrono::milliseconds(BusyTimeoutMs(conn));
    if (Clock::now() >= *deadline) return rc;
    sqlite3_reset(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Makes `path` as an empty file (which the engine takes as a new database)
// readable by its owner and group only, when it does not exist. Anything
// else (it exists, its directory is missing) is left to the engine to
// report as it would. Returns why it could not make it (0: made, or there
// already), which the engine's own error does not tell: after a refused
// create it tries a read-only open, whose errno is then the one it keeps.
int CreatePrivately(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  return errno == EEXIST ? 0 : errno;
}

}  // namespace

base::Status EngineError(sqlite3* conn) {
  if (conn == nullptr) return base::Status::Error("out of memory");
  return base::Status::Error(sqlite3_errmsg(conn));
}

base::Result<sqlite3*> OpenConnection(const Source& s, int flags) {
  const int create_errno =
      (flags & SQLITE_OPEN_CREATE) && !s.file.empty() ? CreatePrivately(s.file) : 0;
  sqlite3* conn = nullptr;
  const int rc = sqlite3_open_v2(s.name.c_str(), &conn, flags | SQLITE_OPEN_URI,
                                 s.vfs.empty() ? nullptr : s.vfs.c_str());
  if (conn) sqlite3_extended_result_codes(conn, 1);
  auto fail = [&conn](base::Status err) {
    sqlite3_close_v2(conn);
    return base::Result<sqlite3*>(std::move(err));
  };
  if (rc != SQLITE_OK) {
    // The engine's message ("unable to open database file") names neither
    // the file nor the reason; the operator needs both (a volume's owner,
    // a missing directory). Read-only openers (the report) name the file
    // in their own message.
    if ((rc & 0xFF) == SQLITE_CANTOPEN && (flags & SQLITE_OPEN_CREATE) && conn != nullptr) {
      const int why = create_errno != 0 ? create_errno : sqlite3_system_errno(conn);
      base::WriteOut(STDERR_FILENO, "database: cannot open " +
                                        (s.file.empty() ? s.name : s.file) + ": " +
                                        (why != 0 ? std::strerror(why) : "unknown reason") +
                                        "\n");
    }
    return fail(EngineError(conn));
  }

  std::vector<sqlite3_stmt*> stmts;
  auto finalize = [&stmts] {
    for (sqlite3_stmt* st : stmts) sqlite3_finalize(st);
  };
  for (const std::string& v : s.pragmas) {
    const std::string sql = "pragma " + v;
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, &tail) != SQLITE_OK) {
      base::Status err = EngineError(conn);
      finalize();
      return fail(std::move(err));
    }
    stmts.push_back(st);
    for (; *tail; ++tail) {
      if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
        finalize();
        return fail(base::Status::Error("_pragma " + base::Quote(v) +
                                        ": only one statement is allowed"));
      }
    }
  }
  for (sqlite3_stmt* st : stmts) {
    if (StepThroughBusy(conn, st) != SQLITE_DONE) {
      base::Status err = EngineError(conn);
      finalize();
      return fail(std::move(err));
    }
  }
  finalize();
  return conn;
}

base::Result<sqlite3*> OpenReadOnly(std::string_view dburi) {
  base::Result<Source> s = ParseSource(dburi);
  if (!s.ok()) return s.status;
  return OpenConnection(s.value, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
}

}  // namespace db
