// The rate store: institutions and the history of their figures in one
// SQLite database. What is new is decided and announced by Inspect
// (db/inspect.h).
#ifndef DB_DB_H_
#define DB_DB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/history.h"
#include "base/latch.h"
#include "base/log.h"
#include "base/status.h"
#include "base/time.h"

namespace db {

struct Institution {
  int64_t ID = 0;
  std::string Name;
  std::string ShortName;
  base::Time Created;  // not read back: always the zero time
};

class Connection;

// The store handle: one connection to the database (reopened after 10
// seconds idle) and the run's logger. Made once by Dial; never closed.
class DB {
 public:
  DB(std::unique_ptr<Connection> conn, base::Logger log);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Applies the schema. A failing statement gives an abort
  // (Status::Kind::kAbort) carrying the engine's message; the statements
  // before it stay applied.
  base::Status CreateTables();

  // The latest history of `name` as reader `parser` reported it. No history
  // gives the no-rows error (Status::Kind::kNoRows).
  base::Result<base::History> GetLatest(std::string_view parser,
                                        std::string_view name);
  // Stores one history row for institution `id`.
  base::Status AddNew(const base::History& row, int64_t id);
  // Stores a new institution row; gives its id (0 on failure).
  base::Result<int64_t> ADDInstitution(std::string_view name);
  base::Result<Institution> GETInstitution(std::string_view name);

  const base::Logger& log() const { return log_; }

  // From now on Inspect first waits for `latch` to open and, when it opens
  // with an error, returns that error having done nothing else: nothing
  // read, stored or announced (a run whose browsers did not all start
  // stores nothing).
  void HoldWritesUntil(std::shared_ptr<const base::Latch> latch) { latch_ = std::move(latch); }
  const std::shared_ptr<const base::Latch>& write_latch() const { return latch_; }

 private:
  friend Connection& ConnectionOf(DB& db);

  std::unique_ptr<Connection> conn_;
  base::Logger log_;
  std::shared_ptr<const base::Latch> latch_;
};

// Opens the database named by `path` (a file path, or a "file:" URI, with
// optional "?" parameters: db/source.h) and logs "opened database". The
// data source's warnings go first, one line each, to standard error. A
// database that cannot be opened gives an abort (Status::Kind::kAbort)
// whose message is the two lines "pinging database: <why>" and "pinging
// database"; nothing is logged then.
base::Result<std::unique_ptr<DB>> Dial(std::string_view path, const base::Logger& log);

}  // namespace db

#endif  // DB_DB_H_
