// The store handle and its connection: opening, reopening after idle
// time, transactions, and the schema.
#include "db/db.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "db/internal.h"
#include "db/source.h"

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

// Beside the four tables: the change messages the bus has not confirmed
// yet. Created apart from them, so that a store made before it gains it on
// its next run and the four stay exactly as they are. "created" is the
// timestamp text in UTC; "sending_until" the Unix time until which a run
// is sending the message (0: none is).
const char kPendingSchema[] = R"(CREATE TABLE IF NOT EXISTS pending_messages (
  id INTEGER PRIMARY KEY,
  parser TEXT NOT NULL,
  name TEXT NOT NULL,
  payload BLOB NOT NULL,
  created TEXT NOT NULL,
  sending_until INTEGER NOT NULL
))";

// Reading sqlite_master makes the engine read the file header, so a file
// that is not a database shows here rather than at the first record.
const char kPing[] = "SELECT count(*) FROM sqlite_master";

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The store reads and writes, and makes the file when it is missing.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

}  // namespace

// ---- Connection ----

Connection::~Connection() {
  if (conn_) sqlite3_close_v2(conn_);
}

base::Result<sqlite3*> Connection::Get() {
  const int64_t now = SteadyNanos();
  if (conn_ && sqlite3_get_autocommit(conn_) && now - last_used_ns_ > idle_limit.count()) {
    sqlite3_close_v2(conn_);
    conn_ = nullptr;
  }
  if (!conn_) {
    base::Result<sqlite3*> c = OpenConnection(source_, kOpenFlags);
    if (!c.ok()) return c.status;
    conn_ = c.value;
  }
  last_used_ns_ = now;
  return conn_;
}

void Connection::Touch() { last_used_ns_ = SteadyNanos(); }

base::Status Connection::Exec(const char* sql) {
  base::Result<sqlite3*> c = Get();
  if (!c.ok()) return c.status;
  const int rc = sqlite3_exec(c.value, sql, nullptr, nullptr, nullptr);
  Touch();
  return rc == SQLITE_OK ? base::Status() : EngineError(c.value);
}

base::Status Connection::InTransaction(const std::function<base::Status()>& body) {
  if (base::Status s = Exec(source_.begin.c_str()); !s.ok()) return s;
  base::Status s = body();
  if (s.ok()) s = Exec("COMMIT");
  // The engine may already have rolled back on its own; then this fails
  // harmlessly, and the body's error is what the caller needs either way.
  if (!s.ok()) (void)Exec("ROLLBACK");
  return s;
}

// ---- DB ----

DB::DB(std::unique_ptr<Connection> conn, base::Logger log, Options options)
    : conn_(std::move(conn)),
      log_(std::move(log)),
      bus_(options.bus, log_),
      counts_(options.counts),
      run_ends_(options.run_ends) {}

DB::~DB() = default;

Connection& ConnectionOf(DB& db) { return *db.conn_; }

base::Status DB::CreateTables() {
  base::Status s = conn_->Exec(kSchema);
  if (s.ok()) s = conn_->Exec(kPendingSchema);
  if (!s.ok()) return base::Status::Error(s.message(), base::Status::Kind::kAbort);
  // A run that stores nothing still tells how many wait.
  if (counts_ != nullptr) counts_->pending_messages = CountPending().value;
  return s;
}

base::Result<std::unique_ptr<DB>> Dial(std::string_view path, const base::Logger& log,
                                       Options options) {
  auto fail = [](const base::Status& err) {
    return base::Status::Error("pinging database: " + err.message() + "\npinging database",
                               base::Status::Kind::kAbort);
  };
  base::Result<Source> source = ParseSource(path);
  if (!source.ok()) return fail(source.status);
  for (const std::string& w : source.value.warnings) base::WriteOut(STDERR_FILENO, w + "\n");
  auto store = std::make_unique<DB>(std::make_unique<Connection>(std::move(source.value)), log,
                                    options);
  if (base::Status s = ConnectionOf(*store).Exec(kPing); !s.ok()) return fail(s);
  log.Info("opened database", {{"path", std::string(path)}});
  return store;
}

}  // namespace db
