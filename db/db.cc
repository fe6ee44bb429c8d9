// The store's connection: reading the data source text, opening and
// reopening the one connection, the schema, and the short codes.
#include "db/db.h"

#include <utf8proc.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "base/json.h"
#include "db/internal.h"

namespace db {
namespace {

// Five statements, run in this order. Only the connection that runs them
// gets foreign-key enforcement; nothing in the store relies on it.
const char kSchema[] = R"(PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS histories (
  id INTEGER PRIMARY KEY,
  name_id INTEGER NOT NULL,
  compra REAL NOT NULL,
  venta REAL NOT NULL,
  parser TEXT NOT NULL,
  parsed TEXT NOT NULL,
  FOREIGN KEY (name_id) REFERENCES institutions (id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS institutions (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  short_name TEXT NOT NULL,
  created TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS customers (
  id INTEGER PRIMARY KEY NOT NULL,
  tgu_id INTEGER NOT NULL UNIQUE,
  subs TEXT NOT NULL,
  created TEXT NOT NULL,
  edited TEXT NOT NULL,
  deleted TEXT
);
CREATE TABLE IF NOT EXISTS subscriptions (
  id INTEGER PRIMARY KEY NOT NULL,
  user_id INTEGER NOT NULL,
  inst_id INTEGER NOT NULL,
  created TEXT NOT NULL,
  FOREIGN KEY (user_id) REFERENCES customers (id) ON DELETE CASCADE,
  FOREIGN KEY (inst_id) REFERENCES institutions (id) ON DELETE CASCADE,
  UNIQUE (user_id, inst_id)
))";

// Reading sqlite_master makes the engine read the file header, so a file
// that is not a database shows here rather than at the first record.
const char kPing[] = "SELECT count(*) FROM sqlite_master";

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

base::Status QueryUnescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return base::Status::Error("invalid URL escape " +
                                   base::Quote(s.substr(i, 3)));
      }
      out->push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 3;
    } else {
      out->push_back(s[i] == '+' ? ' ' : s[i]);
      ++i;
    }
  }
  return base::Status();
}

// The first value of `key`, or the empty text.
std::string First(const QueryParams& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

std::string AsciiLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Simple lower-case mapping of every character; bytes that are not UTF-8
// become U+FFFD.
std::string LowerCase(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

// A byte written as the character with that code (U+0000..U+00FF), in
// UTF-8.
void AppendByteAsChar(std::string* out, unsigned char b) {
  if (b < 0x80) {
    out->push_back(static_cast<char>(b));
  } else {
    out->push_back(static_cast<char>(0xC0 | (b >> 6)));
    out->push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}

void AppendInitial(std::string* out, std::string_view word) {
  if (!word.empty()) AppendByteAsChar(out, static_cast<unsigned char>(word[0]));
}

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

}  // namespace

base::Status ParseQuery(std::string_view query, QueryParams* out) {
  base::Status err;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) {
      // This one outweighs an earlier bad escape.
      err = base::Status::Error("invalid semicolon separator in query");
      continue;
    }
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string key, value;
    base::Status s = QueryUnescape(part.substr(0, eq), &key);
    if (s.ok() && eq != std::string_view::npos) {
      s = QueryUnescape(part.substr(eq + 1), &value);
    }
    if (!s.ok()) {
      if (err.ok()) err = s;
      continue;
    }
    (*out)[key].push_back(value);
  }
  return err;
}

base::Result<DB::Settings> ParseSource(std::string_view path) {
  DB::Settings s;
  s.name = std::string(path);
  const size_t pos = path.find('?');
  if (pos == std::string_view::npos || pos < 1) return s;

  if (path.substr(0, 5) != "file:") s.name = std::string(path.substr(0, pos));
  QueryParams q;
  if (base::Status st = ParseQuery(path.substr(pos + 1), &q); !st.ok()) return st;

  if (auto it = q.find("vfs"); it != q.end()) {
    for (const std::string& v : it->second) {
      if (!s.vfs.empty() && s.vfs != v) {
        std::string list = "[";
        for (size_t i = 0; i < it->second.size(); ++i) {
          if (i) list += " ";
          list += it->second[i];
        }
        return base::Status::Error("conflicting vfs query parameters: " + list + "]");
      }
      s.vfs = v;
    }
  }
  if (const std::string v = First(q, "_time_format"); !v.empty() && v != "sqlite") {
    return base::Status::Error("unknown _time_format " + base::Quote(v));
  }
  if (const std::string v = First(q, "_txlock"); !v.empty()) {
    const std::string lower = AsciiLower(v);
    if (lower != "deferred" && lower != "immediate" && lower != "exclusive") {
      return base::Status::Error("unknown _txlock " + base::Quote(v));
    }
    s.begin = "BEGIN " + lower;
  }
  if (auto it = q.find("_pragma"); it != q.end()) s.pragmas = it->second;
  return s;
}

base::Status EngineError(sqlite3* conn) {
  if (conn == nullptr) return base::Status::Error("out of memory");
  return base::Status::Error(std::string(sqlite3_errmsg(conn)) + " (" +
                             std::to_string(sqlite3_extended_errcode(conn)) + ")");
}

base::Result<sqlite3*> OpenConnection(const DB::Settings& s) {
  sqlite3* conn = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                    SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(s.name.c_str(), &conn, flags,
                                 s.vfs.empty() ? nullptr : s.vfs.c_str());
  if (conn) sqlite3_extended_result_codes(conn, 1);
  auto fail = [&conn](base::Status err) {
    sqlite3_close_v2(conn);
    return base::Result<sqlite3*>(std::move(err));
  };
  if (rc != SQLITE_OK) return fail(EngineError(conn));

  // Every pragma is checked before the first one runs, so a bad one later
  // in the list leaves the file as it was. Each must be a single statement.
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

// ---- Stmt ----

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
  if (conn_) db_->Touch();
}

base::Status Stmt::Prepare(const char* sql) {
  base::Result<sqlite3*> c = db_->Conn();
  if (!c.ok()) return c.status;
  conn_ = c.value;
  if (sqlite3_prepare_v2(conn_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    return EngineError(conn_);
  }
  return base::Status();
}

void Stmt::BindText(int i, std::string_view v) {
  sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void Stmt::BindInt(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
void Stmt::BindReal(int i, double v) { sqlite3_bind_double(stmt_, i, v); }

base::Status Stmt::Exec() {
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? base::Status() : EngineError(conn_);
}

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
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  out->assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  return base::Status();
}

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

base::Status Stmt::Real(int col, double* out) {
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
    *out = sqlite3_column_double(stmt_, col);
    return base::Status();
  }
  if (type == SQLITE_NULL) return ScanError(col, "converting NULL to float64 is unsupported");
  std::string text;
  Text(col, &text);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno == ERANGE) {
    return ScanError(col, std::string("converting driver.Value type ") + TypeName(type) +
                              " (" + base::Quote(text) + ") to a float64: invalid syntax");
  }
  *out = v;
  return base::Status();
}

base::Status Stmt::Int(int col, int64_t* out) {
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_INTEGER) {
    *out = sqlite3_column_int64(stmt_, col);
    return base::Status();
  }
  if (type == SQLITE_NULL) return ScanError(col, "converting NULL to int64 is unsupported");
  std::string text;
  Text(col, &text);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (type == SQLITE_FLOAT || text.empty() || *end != '\0' || errno == ERANGE) {
    return ScanError(col, std::string("converting driver.Value type ") + TypeName(type) +
                              " (" + base::Quote(text) + ") to a int64: invalid syntax");
  }
  *out = v;
  return base::Status();
}

// ---- DB ----

DB::DB(std::string path, base::Logger log, std::unique_ptr<Settings> settings)
    : path_(std::move(path)), log_(std::move(log)), settings_(std::move(settings)) {}

DB::~DB() {
  if (conn_) sqlite3_close_v2(conn_);
}

base::Result<sqlite3*> DB::Conn() {
  const int64_t now = SteadyNanos();
  if (conn_ && sqlite3_get_autocommit(conn_) &&
      now - last_used_ns_ > settings_->idle_limit.count()) {
    sqlite3_close_v2(conn_);
    conn_ = nullptr;
  }
  if (!conn_) {
    base::Result<sqlite3*> c = OpenConnection(*settings_);
    if (!c.ok()) return c.status;
    conn_ = c.value;
  }
  last_used_ns_ = now;
  return conn_;
}

void DB::Touch() { last_used_ns_ = SteadyNanos(); }

base::Status DB::Exec(const char* sql) {
  base::Result<sqlite3*> c = Conn();
  if (!c.ok()) return c.status;
  const int rc = sqlite3_exec(c.value, sql, nullptr, nullptr, nullptr);
  Touch();
  return rc == SQLITE_OK ? base::Status() : EngineError(c.value);
}

base::Status DB::InTransaction(const std::function<base::Status()>& body) {
  if (base::Status s = Exec(settings_->begin.c_str()); !s.ok()) return s;
  base::Status s = body();
  if (s.ok()) s = Exec("COMMIT");
  // The engine may already have rolled back on its own; then this fails
  // harmlessly.
  if (!s.ok()) Exec("ROLLBACK");
  return s;
}

base::Status DB::CreateTables() {
  base::Status s = Exec(kSchema);
  if (s.ok()) return s;
  return base::Status::Error(s.message(), base::Status::Kind::kAbort);
}

base::Result<std::unique_ptr<DB>> Dial(std::string_view path, const base::Logger& log) {
  auto fail = [](const base::Status& err) {
    return base::Status::Error("pinging database: " + err.message() + "\npinging database",
                               base::Status::Kind::kAbort);
  };
  base::Result<DB::Settings> settings = ParseSource(path);
  if (!settings.ok()) return fail(settings.status);
  auto store = std::make_unique<DB>(std::string(path), log,
                                    std::make_unique<DB::Settings>(std::move(settings.value)));
  if (base::Status s = store->Exec(kPing); !s.ok()) return fail(s);
  log.Info("opened database", {{"path", std::string(path)}});
  return store;
}

std::string shortner(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 13> kCodes = {{
      {"banreservas", "brd"},
      {"banco popular", "bpd"},
      {"banco santa cruz", "bsc"},
      {"imbert y balbuena", "imb"},
      {"banco lopez de haro", "blh"},
      {"banco activo dominicana", "bacd"},
      {"banco central dominicano", "bcd"},
      {"scotiabank cambio online", "scline"},
      {"banco hipotecario dominicano", "bhd"},
      {"asociacion cibao de ahorros y prestamos", "acap"},
      {"asociacion peravia de ahorros y prestamos", "apeap"},
      {"asociacion popular de ahorros y prestamos", "apap"},
      {"asociacion la nacional de ahorros y prestamos", "alnap"},
  }};
  if (name.empty()) return "";
  const std::string lower = LowerCase(name);
  for (const auto& [known, code] : kCodes) {
    if (lower == known) return std::string(code);
  }

  std::vector<std::string_view> words;
  for (size_t start = 0;;) {
    const size_t sp = name.find(' ', start);
    words.push_back(name.substr(start, sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  std::string code;
  switch (words.size()) {
    case 1:
      return std::string(name);
    case 2:
      // An empty first word or a short second one gives a shorter code.
      AppendInitial(&code, words[0]);
      code += words[1].substr(0, 2);
      return code;
    case 3:
      for (std::string_view w : words) AppendInitial(&code, w);
      return code;
    default:
      return "n/a";
  }
}

}  // namespace db
