// The prepared statement wrapper and its column readers.
#include <cerrno>
#include <cstdlib>

#include "base/json.h"
#include "db/internal.h"

namespace db {
namespace {

// How a column value is named in scan errors, by its storage class.
const char* TypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "int64";
    case SQLITE_FLOAT: return "float64";
    case SQLITE_BLOB: return "[]uint8";
    default: return "string";
  }
}

}  // namespace

// Finalizes before calling Touch. conn_ is set once Prepare has got a connection, so Touch runs
// even when the SQL did not compile, and is skipped when there was no connection.
Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
  if (conn_) owner_.Touch();
}

base::Status Stmt::Prepare(const char* sql) {
  base::Result<sqlite3*> c = owner_.Get();
  if (!c.ok()) return c.status;
  conn_ = c.value;
  if (sqlite3_prepare_v2(conn_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    return EngineError(conn_);
  }
  return base::Status();
}

// Parameter numbers start at 1. SQLITE_TRANSIENT makes the engine copy the bytes during the call,
// so `v` need not outlive it.
void Stmt::BindText(int i, std::string_view v) {
  sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void Stmt::BindInt(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
void Stmt::BindReal(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
void Stmt::BindBlob(int i, std::string_view v) {
  sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// Steps to the end and drops any rows, so a statement that returns some also completes.
base::Status Stmt::Exec() {
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? base::Status() : EngineError(conn_);
}

// Leaves the statement on its first row for the column readers. Finding no row is reported as
// NoRows, apart from an engine error.
base::Status Stmt::First() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return base::Status();
  if (rc == SQLITE_DONE) return base::Status::NoRows();
  return EngineError(conn_);
}

base::Status Stmt::ScanError(int col, const std::string& why) {
  const char* name = sqlite3_column_name(stmt_, col);
  return base::Status::Error("sql: Scan error on column index " + std::to_string(col) +
                             ", name " + base::Quote(name ? name : "") + ": " + why);
}

base::Status Stmt::Text(int col, std::string* out) {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) {
    return ScanError(col, "converting NULL to string is unsupported");
  }
  // The text is fetched before its length: the fetch may convert the value, and the byte count is
  // then that of the converted text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  out->assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  return base::Status();
}

base::Status Stmt::Real(int col, double* out) {
  // Read before any conversion, after which the engine no longer defines the column's type;
  // FromText is handed this value.
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
    *out = sqlite3_column_double(stmt_, col);
    return base::Status();
  }
  return FromText(col, type, "float64", [out](const std::string& text) {
    char* end = nullptr;
    // Cleared first because strtod sets errno only on failure, and an old ERANGE would refuse a
    // good number.
    errno = 0;
    *out = std::strtod(text.c_str(), &end);
    // The whole text must be used: "58.5x" stops at 'x'. An empty text leaves `end` on the
    // terminator and would pass that test, hence its own check.
    return !text.empty() && *end == '\0' && errno != ERANGE;
  });
}

base::Status Stmt::Int(int col, int64_t* out) {
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_INTEGER) {
    *out = sqlite3_column_int64(stmt_, col);
    return base::Status();
  }
  return FromText(col, type, "int64", [type, out](const std::string& text) {
    char* end = nullptr;
    errno = 0;
    *out = std::strtoll(text.c_str(), &end, 10);
    // A stored REAL is refused whatever its value, so 3.0 fails too; the text "42" gives 42.
    return type != SQLITE_FLOAT && !text.empty() && *end == '\0' && errno != ERANGE;
  });
}

base::Status Stmt::FromText(int col, int type, const char* want,
                            const std::function<bool(const std::string&)>& convert) {
  // Refused ahead of Text, whose own message would name string instead of the wanted type.
  if (type == SQLITE_NULL) {
    return ScanError(col, std::string("converting NULL to ") + want + " is unsupported");
  }
  std::string text;
  (void)Text(col, &text);  // the column is not NULL, so it reads as text
  if (convert(text)) return base::Status();
  return ScanError(col, std::string("converting driver.Value type ") + TypeName(type) + " (" +
                            base::Quote(text) + ") to a " + want + ": invalid syntax");
}

}  // namespace db
