// What the store's own files share: the connection settings read from the
// data source text, a prepared statement that closes itself, and the
// reading of columns and engine errors.
#ifndef DB_INTERNAL_H_
#define DB_INTERNAL_H_

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "db/db.h"

namespace db {

struct DB::Settings {
  std::string name;   // what the engine opens: a file name or a "file:" URI
  std::string vfs;    // empty: the engine's default
  std::vector<std::string> pragmas;  // run as "pragma " + each, in order
  std::string begin = "BEGIN DEFERRED";
  std::chrono::nanoseconds idle_limit = std::chrono::seconds(10);
};

// URL query parameters: '&' separated, '+' a blank, %XX escapes. Fails on
// a bad escape or a ';' (the whole query is still read, the values kept).
using QueryParams = std::map<std::string, std::vector<std::string>>;
base::Status ParseQuery(std::string_view query, QueryParams* out);

// Reads the data source text: the "?" split, "vfs", "_pragma",
// "_time_format" and "_txlock". Everything that can be refused without
// touching the database is refused here.
base::Result<DB::Settings> ParseSource(std::string_view path);

// Opens one connection as `s` says: extended result codes on, then the
// pragmas. The caller owns the connection.
base::Result<sqlite3*> OpenConnection(const DB::Settings& s);

// The engine's message for the last failure on `conn`, with its extended
// result code: "unable to open database file (14)".
base::Status EngineError(sqlite3* conn);

// One prepared statement on the store's connection, finalized when it goes
// out of scope.
class Stmt {
 public:
  explicit Stmt(DB* db) : db_(db) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  base::Status Prepare(const char* sql);
  void BindText(int i, std::string_view v);
  void BindInt(int i, int64_t v);
  void BindReal(int i, double v);
  // Runs to completion (for statements without rows).
  base::Status Exec();
  // Steps to the first row: ok when there is one, NoRows when there is
  // none, the engine's error otherwise.
  base::Status First();

  // Column readers for the current row. A value that cannot be read as the
  // type asked for fails, naming the column.
  base::Status Text(int col, std::string* out);
  base::Status Real(int col, double* out);
  base::Status Int(int col, int64_t* out);

  sqlite3* conn() const { return conn_; }

 private:
  base::Status ScanError(int col, const std::string& why);

  DB* db_;
  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace db

#endif  // DB_INTERNAL_H_
