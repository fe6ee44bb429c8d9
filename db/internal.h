// What the store's own files (and its tests) share: the one connection
// behind the handle, a prepared statement that closes itself, the engine's
// errors and the short codes.
#ifndef DB_INTERNAL_H_
#define DB_INTERNAL_H_

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "db/db.h"
#include "db/source.h"

namespace db {

// The store's single connection, opened on demand and reopened (with the
// pragmas run again) when it was idle for longer than `idle_limit`. Never
// reopened inside a transaction.
class Connection {
 public:
  explicit Connection(Source source) : source_(std::move(source)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The open connection; the idle time counts from this call.
  base::Result<sqlite3*> Get();
  // Marks the connection as just used.
  void Touch();
  // Closes the connection; the next Get opens it again.
  void Close();
  // Runs `sql` (one or more statements, no parameters).
  base::Status Exec(const char* sql);
  // Runs `body` inside one transaction started as "_txlock" asks; commits
  // when it succeeds, rolls back otherwise. `body`'s error is returned
  // unchanged.
  base::Status InTransaction(const std::function<base::Status()>& body);

  const Source& source() const { return source_; }
  std::chrono::nanoseconds idle_limit = std::chrono::seconds(10);

 private:
  Source source_;
  sqlite3* conn_ = nullptr;
  int64_t last_used_ns_ = 0;  // steady clock
};

// The connection behind a store handle.
Connection& ConnectionOf(DB& db);

// The engine's message for the last failure on `conn`, as it stands:
// "unable to open database file".
base::Status EngineError(sqlite3* conn);

// One prepared statement on the store's connection, finalized when it goes
// out of scope.
class Stmt {
 public:
  explicit Stmt(Connection& conn) : owner_(conn) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  base::Status Prepare(const char* sql);
  void BindText(int i, std::string_view v);
  void BindInt(int i, int64_t v);
  void BindReal(int i, double v);
  void BindBlob(int i, std::string_view v);
  // Runs to completion (for statements without rows).
  base::Status Exec();
  // Steps to the first row: ok when there is one, NoRows when there is
  // none, the engine's error otherwise.
  base::Status First();
  // Steps to the next row, with the same outcomes.
  base::Status Next() { return First(); }

  // Column readers for the current row. A value that cannot be read as the
  // type asked for fails, naming the column.
  base::Status Text(int col, std::string* out);
  base::Status Real(int col, double* out);
  base::Status Int(int col, int64_t* out);

  sqlite3* conn() const { return conn_; }

 private:
  base::Status ScanError(int col, const std::string& why);
  // A column of storage class `type` that is not the one `want` names,
  // read as text by `convert` (false: not a number of that kind). Only
  // on success may the value `convert` wrote be used.
  base::Status FromText(int col, int type, const char* want,
                        const std::function<bool(const std::string&)>& convert);

  Connection& owner_;
  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// The short code stored beside an institution's name: a known name's code
// whatever its case, else one built from the name split at every blank:
// one word gives the name, two the first character of the first and the
// first two of the second, three the first character of each, more "n/a".
// Characters are taken whole, so ASCII names give their bytes and no code
// ends inside a UTF-8 sequence.
std::string shortner(std::string_view name);

}  // namespace db

#endif  // DB_INTERNAL_H_
