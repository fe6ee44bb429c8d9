// The rate store: institutions and the history of their figures in one
// SQLite database, and the change inspection that stores and announces
// what is new.
#ifndef DB_DB_H_
#define DB_DB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/history.h"
#include "base/log.h"
#include "base/status.h"
#include "base/time.h"

struct sqlite3;

namespace db {

struct Institution {
  int64_t ID = 0;
  std::string Name;
  std::string ShortName;
  base::Time Created;  // not read back: always the zero time
};

// The store handle: one connection to the database (reopened after 10
// seconds idle) and the run's logger. Made once by Dial; never closed.
class DB {
 public:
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

  // Everything below is for the store's own files and tests.
  struct Settings;
  DB(std::string path, base::Logger log, std::unique_ptr<Settings> settings);
  // The open connection, reopened (with the "_pragma" statements run again)
  // when it has been idle for longer than the idle limit. Never reopened
  // inside a transaction.
  base::Result<sqlite3*> Conn();
  // Marks the connection as just used; the idle time counts from here.
  void Touch();
  // Runs `sql` (one or more statements, no parameters) on the connection.
  base::Status Exec(const char* sql);
  // Runs `body` inside one transaction started as "_txlock" asks; commits
  // when it succeeds, rolls back otherwise.
  base::Status InTransaction(const std::function<base::Status()>& body);
  const Settings& settings() const { return *settings_; }
  Settings& settings() { return *settings_; }

 private:
  std::string path_;
  base::Logger log_;
  std::unique_ptr<Settings> settings_;
  sqlite3* conn_ = nullptr;
  int64_t last_used_ns_ = 0;  // steady clock
};

// Opens the database named by `path` (a file path, or a "file:" URI, with
// optional "?" parameters) and logs "opened database". A database that
// cannot be opened gives an abort (Status::Kind::kAbort) whose message is
// the two lines "pinging database: <why>" and "pinging database"; nothing
// is logged then.
base::Result<std::unique_ptr<DB>> Dial(std::string_view path, const base::Logger& log);

// Compares `enter` with the latest stored record of the same reader and
// institution, stores it when it is the first or a change, and announces it
// on the bus. `dbi` may be null (an error, not a fault).
//
// Opens one bus connection per call and closes it before returning. NATSURI
// empty or unset gives the publisher's abort (Status::Kind::kAbort) before
// anything is stored. A message goes out only after its history
// row was written; a first sighting writes the institution and its first
// history in one transaction, so a failure leaves neither. A record whose
// figures are not finite numbers is refused: nothing stored or sent.
base::Status Inspect(DB* dbi, const base::History& enter);

// The JSON change message: {"message":..,"data":{"before":..,"after":..},
// "error":null}. Fails when a record cannot be encoded.
base::Result<std::string> EncodeMessage(std::string_view message,
                                        const base::History& before,
                                        const base::History& after);

// The short code stored beside an institution's name.
std::string shortner(std::string_view name);

}  // namespace db

#endif  // DB_DB_H_
