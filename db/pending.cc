// Pending messages: change messages kept in the store until the bus
// confirmed them.
#include <algorithm>
#include <optional>
#include <string>

#include "db/db.h"
#include "db/internal.h"

namespace db {
namespace {

const char kAddSQL[] =
    "INSERT INTO pending_messages (parser, name, payload, created, sending_until) "
    "VALUES(?,?,?,?,?);";
const char kClaimableSQL[] =
    "SELECT id, parser, name, payload FROM pending_messages "
    "WHERE id > ? AND sending_until < ? ORDER BY id LIMIT ?;";
const char kDropBeforeSQL[] = "DELETE FROM pending_messages WHERE created < ?;";
const char kDropBeyondSQL[] =
    "DELETE FROM pending_messages WHERE id NOT IN "
    "(SELECT id FROM pending_messages ORDER BY id DESC LIMIT ?);";
const char kCountSQL[] = "SELECT count(*) FROM pending_messages;";
const char kInstitutionsSQL[] = "SELECT DISTINCT parser, name FROM pending_messages;";
const char kLeasedInstitutionsSQL[] =
    "SELECT DISTINCT parser, name FROM pending_messages WHERE sending_until >= ?;";
const char kHasPendingSQL[] =
    "SELECT count(*) FROM (SELECT 1 FROM pending_messages WHERE parser = ? AND name = ? LIMIT 1);";

int64_t NowUnix() { return base::Time::Now().UnixSeconds(); }

// Runs one statement without rows; gives the number of rows it changed.
template <typename Bind>
base::Result<int64_t> Change(Connection& conn, const char* sql, Bind bind) {
  Stmt st(conn);
  if (base::Status s = st.Prepare(sql); !s.ok()) return s;
  bind(st);
  if (base::Status s = st.Exec(); !s.ok()) return s;
  return static_cast<int64_t>(sqlite3_changes(st.conn()));
}

// " WHERE id IN (1,2,3)"
std::string WhereIdIn(const std::vector<int64_t>& ids) {
  std::string out = " WHERE id IN (";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + ")";
}

// Sets the lease of each of `ids` to `until`.
base::Status Lease(Connection& conn, const std::vector<int64_t>& ids, int64_t until) {
  if (ids.empty()) return base::Status();
  const std::string sql = "UPDATE pending_messages SET sending_until = ?" + WhereIdIn(ids);
  return Change(conn, sql.c_str(), [until](Stmt& st) { st.BindInt(1, until); }).status;
}

// The end of a lease taken at `now` by a run that ends at `run_ends`.
int64_t LeaseEnd(int64_t now, const std::optional<int64_t>& run_ends) {
  const int64_t least = now + DB::kPendingLeaseSeconds;
  return run_ends ? std::max(least, *run_ends + 1) : least;
}

}  // namespace

base::Result<int64_t> DB::AddPending(std::string_view parser, std::string_view name,
                                     std::string_view payload) {
  const base::Time now = base::Time::Now();
  Stmt st(*conn_);
  if (base::Status s = st.Prepare(kAddSQL); !s.ok()) return s;
  st.BindText(1, parser);
  st.BindText(2, name);
  st.BindBlob(3, payload);
  st.BindText(4, base::FormatTimestamp(now));
  st.BindInt(5, LeaseEnd(now.UnixSeconds(), run_ends_));
  if (base::Status s = st.Exec(); !s.ok()) return s;
  return static_cast<int64_t>(sqlite3_last_insert_rowid(st.conn()));
}

base::Result<std::vector<PendingMessage>> DB::ClaimPending(int64_t after, int64_t limit) {
  std::vector<PendingMessage> out;
  base::Status done = conn_->InTransaction([&]() -> base::Status {
    const int64_t now = NowUnix();
    {
      Stmt st(*conn_);
      if (base::Status s = st.Prepare(kClaimableSQL); !s.ok()) return s;
      st.BindInt(1, after);
      st.BindInt(2, now);
      st.BindInt(3, limit);
      for (;;) {
        base::Status s = st.Next();
        if (s.Is(base::Status::Kind::kNoRows)) break;
        PendingMessage m;
        if (s.ok()) s = st.Int(0, &m.id);
        if (s.ok()) s = st.Text(1, &m.parser);
        if (s.ok()) s = st.Text(2, &m.name);
        if (s.ok()) s = st.Text(3, &m.payload);
        if (!s.ok()) return s;
        out.push_back(std::move(m));
      }
    }
    std::vector<int64_t> ids;
    for (const PendingMessage& m : out) ids.push_back(m.id);
    return Lease(*conn_, ids, LeaseEnd(now, run_ends_));
  });
  if (!done.ok()) return done;
  return out;
}

base::Status DB::DropPending(const std::vector<int64_t>& ids) {
  if (ids.empty()) return base::Status();
  const std::string sql = "DELETE FROM pending_messages" + WhereIdIn(ids);
  return Change(*conn_, sql.c_str(), [](Stmt&) {}).status;
}

base::Status DB::ReleasePending(const std::vector<int64_t>& ids) { return Lease(*conn_, ids, 0); }

base::Result<int64_t> DB::DropOldPending(const base::Time& now) {
  int64_t dropped = 0;
  const base::Time cutoff =
      base::Time::FromUnix(now.UnixSeconds() - int64_t{kPendingDays} * 24 * 3600, 0);
  base::Status done = conn_->InTransaction([&]() -> base::Status {
    base::Result<int64_t> old = Change(*conn_, kDropBeforeSQL, [&](Stmt& st) {
      st.BindText(1, base::FormatTimestamp(cutoff));
    });
    if (!old.ok()) return old.status;
    base::Result<int64_t> beyond =
        Change(*conn_, kDropBeyondSQL, [](Stmt& st) { st.BindInt(1, kPendingKept); });
    if (!beyond.ok()) return beyond.status;
    dropped = old.value + beyond.value;
    return base::Status();
  });
  if (!done.ok()) return done;
  return dropped;
}

base::Result<int64_t> DB::CountPending() {
  Stmt st(*conn_);
  if (base::Status s = st.Prepare(kCountSQL); !s.ok()) return s;
  int64_t n = 0;
  base::Status s = st.First();
  if (s.ok()) s = st.Int(0, &n);
  if (!s.ok()) return s;
  return n;
}

base::Result<bool> DB::HasPending(std::string_view parser, std::string_view name) {
  Stmt st(*conn_);
  if (base::Status s = st.Prepare(kHasPendingSQL); !s.ok()) return s;
  st.BindText(1, parser);
  st.BindText(2, name);
  int64_t n = 0;
  base::Status s = st.First();
  if (s.ok()) s = st.Int(0, &n);
  if (!s.ok()) return s;
  return n > 0;
}

base::Result<std::set<std::pair<std::string, std::string>>> DB::PendingInstitutions(
    bool leased) {
  Stmt st(*conn_);
  if (base::Status s = st.Prepare(leased ? kLeasedInstitutionsSQL : kInstitutionsSQL); !s.ok()) {
    return s;
  }
  if (leased) st.BindInt(1, NowUnix());
  std::set<std::pair<std::string, std::string>> out;
  for (;;) {
    base::Status s = st.Next();
    if (s.Is(base::Status::Kind::kNoRows)) return out;
    std::string parser, name;
    if (s.ok()) s = st.Text(0, &parser);
    if (s.ok()) s = st.Text(1, &name);
    if (!s.ok()) return s;
    out.emplace(std::move(parser), std::move(name));
  }
}

}  // namespace db
