#include "report/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/time.h"
#include "db/source.h"
#include "report/check.h"
#include "report/pick.h"

namespace report {
namespace {

using base::Status;

struct CloseConn {
  void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
};
using Conn = std::unique_ptr<sqlite3, CloseConn>;

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, Finalize>;

Status EngineError(sqlite3* conn) {
  return Status::Error(std::string(sqlite3_errmsg(conn)) + " (" +
                       std::to_string(sqlite3_extended_errcode(conn)) + ")");
}

base::Result<Stmt> Prepare(sqlite3* conn, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    return EngineError(conn);
  }
  return Stmt(st);
}

Status Exec(sqlite3* conn, const char* sql) {
  return sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? Status()
                                                                          : EngineError(conn);
}

// Both tables, or a reason. Reading sqlite_master also shows a file that is
// not a database.
Status CheckTables(sqlite3* conn) {
  base::Result<Stmt> st = Prepare(
      conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
            "('histories', 'institutions')");
  if (!st.ok()) return st.status;
  bool histories = false, institutions = false;
  int rc;
  while ((rc = sqlite3_step(st.value.get())) == SQLITE_ROW) {
    const std::string_view n = reinterpret_cast<const char*>(sqlite3_column_text(st.value.get(), 0));
    histories |= n == "histories";
    institutions |= n == "institutions";
  }
  if (rc != SQLITE_DONE) return EngineError(conn);
  if (!histories || !institutions) {
    return Status::Error(std::string("not a rate store: no ") +
                         (histories ? "institutions" : "histories") + " table");
  }
  return Status();
}

std::string_view TextColumn(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st, col)))
           : std::string_view();
}

bool NumberColumn(sqlite3_stmt* st, int col, double* out) {
  const int type = sqlite3_column_type(st, col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return false;
  *out = sqlite3_column_double(st, col);
  return std::isfinite(*out);
}

bool TimeColumn(sqlite3_stmt* st, int col, int64_t* out) {
  base::Result<base::Time> t = base::ParseTimestamp(TextColumn(st, col));
  if (!t.ok()) return false;
  *out = t.value.UnixSeconds();
  return true;
}

// The WHERE clause that keeps rows before the window's end, bound as the
// store's timestamp text (its fixed width orders texts as times).
std::string UntilClause(const Window& w) { return w.until ? " WHERE parsed < ?1" : ""; }

void BindUntil(sqlite3_stmt* st, const Window& w, std::string* text) {
  if (!w.until) return;
  *text = base::FormatTimestamp(base::Time::FromUnix(*w.until, 0));
  sqlite3_bind_text(st, 1, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
}

// The first and last readable time before the window's end. Every readable
// time has the store's fixed-width form, whose text order is time order, so
// the engine finds both on its own; only when the first or last text is not
// a time (a row in another form) are all rows read here.
base::Result<std::pair<std::optional<int64_t>, std::optional<int64_t>>> TimeBounds(
    sqlite3* conn, const Window& w) {
  std::optional<int64_t> lo, hi;
  {
    base::Result<Stmt> st = Prepare(
        conn, "SELECT min(parsed), max(parsed) FROM histories" + UntilClause(w));
    if (!st.ok()) return st.status;
    std::string until;
    BindUntil(st.value.get(), w, &until);
    if (sqlite3_step(st.value.get()) != SQLITE_ROW) return EngineError(conn);
    if (sqlite3_column_type(st.value.get(), 0) == SQLITE_NULL) return std::make_pair(lo, hi);
    int64_t a, b;
    if (TimeColumn(st.value.get(), 0, &a) && TimeColumn(st.value.get(), 1, &b)) {
      return std::make_pair(std::optional<int64_t>(a), std::optional<int64_t>(b));
    }
  }
  base::Result<Stmt> st = Prepare(conn, "SELECT parsed FROM histories" + UntilClause(w));
  if (!st.ok()) return st.status;
  std::string until;
  BindUntil(st.value.get(), w, &until);
  int rc;
  while ((rc = sqlite3_step(st.value.get())) == SQLITE_ROW) {
    int64_t t;
    if (!TimeColumn(st.value.get(), 0, &t)) continue;
    if (!lo || t < *lo) lo = t;
    if (!hi || t > *hi) hi = t;
  }
  if (rc != SQLITE_DONE) return EngineError(conn);
  return std::make_pair(lo, hi);
}

// The window's bounds: what the options say, else the first row and now
// (or the last row, if later).
base::Result<Scale> FindScale(sqlite3* conn, const Window& w, int64_t now, int width) {
  std::optional<int64_t> lo, hi;
  if (!w.since || !w.until) {
    auto bounds = TimeBounds(conn, w);
    if (!bounds.ok()) return bounds.status;
    std::tie(lo, hi) = bounds.value;
  }
  constexpr int64_t kDay = 86400;
  int64_t t1 = w.until ? *w.until : std::max(now, hi.value_or(now)) + 1;
  int64_t t0 = w.since ? *w.since : lo.value_or(t1 - kDay);
  if (t0 >= t1) t0 = t1 - kDay;  // one moment only: a day before it, flat
  return Scale(t0, t1, width);
}

// The store opened read-only, checked, inside a read transaction: one
// snapshot for every statement on it. Ends the transaction as it goes.
struct Snapshot {
  explicit Snapshot(Conn c) : conn(std::move(c)) {}
  Conn conn;
  ~Snapshot() {
    if (conn) sqlite3_exec(conn.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
};

base::Result<std::unique_ptr<Snapshot>> OpenSnapshot(std::string_view dburi) {
  base::Result<db::Source> source = db::ParseSource(dburi);
  if (!source.ok()) return source.status;
  // Read-only, as db::OpenReadOnly opens; without the engine's locking of
  // every call, which the report's one thread does not need (an eighth of
  // the time of a long history).
  base::Result<sqlite3*> opened =
      db::OpenConnection(source.value, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!opened.ok()) return opened.status;
  Conn conn(opened.value);
  if (Status s = CheckTables(conn.get()); !s.ok()) return s;
  if (Status s = Exec(conn.get(), "BEGIN"); !s.ok()) return s;
  return std::make_unique<Snapshot>(std::move(conn));
}

}  // namespace

base::Result<History> Load(std::string_view dburi, const Window& window, int64_t now,
                           int width) {
  base::Result<std::unique_ptr<Snapshot>> snap = OpenSnapshot(dburi);
  if (!snap.ok()) return snap.status;
  sqlite3* c = snap.value->conn.get();

  std::unordered_map<int64_t, std::string> names;
  {
    base::Result<Stmt> st = Prepare(c, "SELECT id, name FROM institutions");
    if (!st.ok()) return st.status;
    int rc;
    while ((rc = sqlite3_step(st.value.get())) == SQLITE_ROW) {
      names.emplace(sqlite3_column_int64(st.value.get(), 0),
                    std::string(TextColumn(st.value.get(), 1)));
    }
    if (rc != SQLITE_DONE) return EngineError(c);
  }

  base::Result<Scale> scale = FindScale(c, window, now, width);
  if (!scale.ok()) return scale.status;
  History h;
  h.scale = scale.value;

  // Series by institution id, then reader; several ids may carry one name
  // (the store does not keep names unique), and they share a series.
  std::unordered_map<int64_t, std::vector<size_t>> by_id;
  std::map<std::pair<std::string, std::string>, size_t> by_key;
  constexpr size_t kNone = static_cast<size_t>(-1);
  auto series_of = [&](int64_t id, std::string_view parser) -> size_t {
    std::vector<size_t>& known = by_id[id];
    for (size_t i : known) {
      if (h.series[i].parser == parser) return i;
    }
    auto name = names.find(id);
    if (name == names.end()) return kNone;
    auto [it, added] = by_key.emplace(std::make_pair(name->second, std::string(parser)),
                                      h.series.size());
    if (added) h.series.emplace_back(name->second, std::string(parser), h.scale);
    known.push_back(it->second);
    return it->second;
  };

  // In the order stored (the rowid's, which costs nothing), for the
  // market's check of each change: crawls store in the order of the
  // history, and the check does not feel the few rows a clock's step puts
  // out of it. Sorting by time instead costs two thirds more on a year of
  // changes every five minutes.
  base::Result<Stmt> st = Prepare(
      c, "SELECT id, name_id, parser, compra, venta, parsed FROM histories" + UntilClause(window) +
             " ORDER BY id");
  if (!st.ok()) return st.status;
  sqlite3_stmt* rows = st.value.get();
  std::string until;
  BindUntil(rows, window, &until);
  const int64_t t0 = h.scale.t0(), t1 = h.scale.t1();
  MarketCheck check;
  std::vector<bool> seen;  // by series: whether `latest` is set
  int rc;
  while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
    Point p;
    p.id = sqlite3_column_int64(rows, 0);
    if (!TimeColumn(rows, 5, &p.t) || !NumberColumn(rows, 3, &p.buy) ||
        !NumberColumn(rows, 4, &p.sell)) {
      ++h.unreadable;
      continue;
    }
    if (p.t >= t1) continue;
    const size_t index = series_of(sqlite3_column_int64(rows, 1), TextColumn(rows, 2));
    if (index == kNone) {
      ++h.unreadable;
      continue;
    }
    Series* s = &h.series[index];
    std::string why = check.Check(index, IsReference(*s), p.t, p.buy, p.sell);
    if (index >= seen.size()) seen.resize(index + 1, false);
    if (!seen[index] || Before(s->latest, p)) {
      seen[index] = true;
      s->latest = p;
      s->latest_why = why;
    }
    if (!why.empty()) {
      if (p.t >= t0) {
        if (s->suspects.size() < kKeptSuspects) s->suspects.push_back({p, std::move(why)});
        ++s->suspect_count;
      }
      continue;
    }
    if (p.t < t0) {
      if (!s->before || Before(*s->before, p)) s->before = p;
    } else {
      s->thinned.Add(p);
      ++s->changes;
    }
  }
  if (rc != SQLITE_DONE) return EngineError(c);

  std::sort(h.series.begin(), h.series.end(), [](const Series& a, const Series& b) {
    return a.name != b.name ? a.name < b.name : a.parser < b.parser;
  });
  return h;
}

base::Result<int64_t> ForEachChange(std::string_view dburi, const Window& window,
                                    const std::function<void(const Row&)>& each) {
  base::Result<std::unique_ptr<Snapshot>> snap = OpenSnapshot(dburi);
  if (!snap.ok()) return snap.status;
  sqlite3* c = snap.value->conn.get();
  // The bounds as the store's fixed-width text, so the engine compares
  // texts; each row's time is read and checked again below, as rows whose
  // text has another form are left out.
  std::string where = " WHERE 1";
  if (window.since) where += " AND h.parsed >= ?2";
  if (window.until) where += " AND h.parsed < ?1";
  base::Result<Stmt> st = Prepare(
      c, "SELECT h.id, h.parsed, i.name, h.parser, h.compra, h.venta, i.id IS NULL "
         "FROM histories h LEFT JOIN institutions i ON i.id = h.name_id" + where +
         " ORDER BY h.parsed, h.id");
  if (!st.ok()) return st.status;
  sqlite3_stmt* rows = st.value.get();
  std::string until, since;
  BindUntil(rows, window, &until);
  if (window.since) {
    since = base::FormatTimestamp(base::Time::FromUnix(*window.since, 0));
    sqlite3_bind_text(rows, 2, since.data(), static_cast<int>(since.size()), SQLITE_STATIC);
  }
  int64_t unreadable = 0;
  int rc;
  while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
    Row r;
    r.id = sqlite3_column_int64(rows, 0);
    if (!TimeColumn(rows, 1, &r.t) || !NumberColumn(rows, 4, &r.buy) ||
        !NumberColumn(rows, 5, &r.sell) || sqlite3_column_int(rows, 6) != 0) {
      ++unreadable;
      continue;
    }
    if ((window.since && r.t < *window.since) || (window.until && r.t >= *window.until)) continue;
    r.name = TextColumn(rows, 2);
    r.parser = TextColumn(rows, 3);
    each(r);
  }
  if (rc != SQLITE_DONE) return EngineError(c);
  return unreadable;
}

}  // namespace report
