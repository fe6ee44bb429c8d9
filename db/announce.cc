#include "db/announce.h"

#include <utility>

namespace db {
namespace {

const char kHeldBack[] = "an earlier message of this institution is still pending";
// Pending messages claimed at a time.
constexpr int64_t kSlice = 100;

}  // namespace

Announcer::Announcer(DB& db, std::unique_ptr<pub::Connection> conn)
    : db_(db), conn_(std::move(conn)) {}

Announcer::~Announcer() { conn_->Close(); }

void Announcer::AddToCount(std::atomic<int64_t> InspectCounts::*field, int64_t n) {
  if (InspectCounts* c = db_.counts()) c->*field += n;
}

base::Status Announcer::Deliver(std::string_view payload, bool* refused) {
  *refused = false;
  base::Status s = conn_->Send(pub::kSubject, payload);
  if (s.ok()) {
    AddToCount(&InspectCounts::messages_published, 1);
    return s;
  }
  if (!conn_->connected()) return s;
  // Refused for good, on a connection that still works.
  if (conn_->failure().ok()) {
    *refused = true;
    return s;
  }
  AddToCount(&InspectCounts::publish_failures, 1);
  if (!reconnected_) {
    reconnected_ = true;
    base::Result<std::unique_ptr<pub::Connection>> again = db_.bus().Connect();
    // NATSURI emptied meanwhile: the broken connection stays.
    if (again.ok()) {
      conn_->Close();
      conn_ = std::move(again.value);
    }
  }
  return s;
}

namespace {

void WarnNotCleared(DB& db, size_t count, const base::Status& s) {
  db.log().Warn("confirmed messages not cleared",
                {{"count", static_cast<int64_t>(count)}, {"error", s}});
}

}  // namespace

void ForgetConfirmed(DB& db) {
  std::vector<int64_t>& confirmed = db.announcing().confirmed;
  if (confirmed.empty()) return;
  if (base::Status s = db.DropPending(confirmed); !s.ok()) {
    WarnNotCleared(db, confirmed.size(), s);
    return;
  }
  confirmed.clear();
}

void Announcer::Forget(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  if (base::Status s = db_.DropPending(ids); !s.ok()) {
    WarnNotCleared(db_, ids.size(), s);
    return;
  }
  AddToCount(&InspectCounts::pending_messages, -static_cast<int64_t>(ids.size()));
}

void Announcer::Refused(const PendingMessage& m, const base::Status& s) {
  db_.log().Error("message refused by the bus",
                  {{"name", m.name},
                   {"size", static_cast<int64_t>(m.payload.size())},
                   {"error", s}});
  Forget({m.id});
}

void Announcer::Release(const std::vector<int64_t>& ids) {
  // Not released, they wait for their lease to run out instead.
  (void)db_.ReleasePending(ids);
}

void Announcer::SendPending() {
  DB::Announcing& run = db_.announcing();
  if (run.pending_sent) return;
  run.pending_sent = true;
  // A healthy bus leaves nothing: one read, and nothing more to do.
  base::Result<int64_t> waiting = db_.CountPending();
  if (!waiting.ok() || waiting.value == 0) return;

  const base::Logger& log = db_.log();
  base::Result<int64_t> dropped = db_.DropOldPending(base::Time::Now());
  if (dropped.ok() && dropped.value > 0) {
    log.Error("pending messages dropped", {{"count", dropped.value}});
    AddToCount(&InspectCounts::pending_messages, -dropped.value);
  }
  // Without a connection none would go out: they all stay, and their
  // institutions' messages of the run stay behind them.
  if (!conn_->failure().ok()) {
    base::Result<std::set<std::pair<std::string, std::string>>> held = db_.PendingInstitutions();
    run.held.insert(held.value.begin(), held.value.end());
    log.Warn("pending messages kept",
             {{"count", waiting.value - (dropped.ok() ? dropped.value : 0)},
              {"error", conn_->failure()}});
    return;
  }
  // An older message of an institution that another run is sending (or
  // whose run died with it) goes first: that institution's later ones wait.
  if (base::Result<std::set<std::pair<std::string, std::string>>> leased =
          db_.PendingInstitutions(/*leased=*/true);
      leased.ok()) {
    run.held.insert(leased.value.begin(), leased.value.end());
  }
  int64_t kept = 0;
  base::Status first;
  // In slices, so that each is sent well within its lease; each message
  // once, and those that other runs are sending not at all.
  for (int64_t after = 0;;) {
    base::Result<std::vector<PendingMessage>> slice = db_.ClaimPending(after, kSlice);
    if (!slice.ok()) {
      log.Warn("pending messages not read", {{"error", slice.status}});
      break;
    }
    if (slice.value.empty()) break;
    std::vector<int64_t> confirmed, unconfirmed;
    for (const PendingMessage& m : slice.value) {
      after = m.id;
      const std::pair<std::string, std::string> key(m.parser, m.name);
      bool refused = false;
      base::Status s =
          run.held.count(key) ? base::Status::Error(kHeldBack) : Deliver(m.payload, &refused);
      if (s.ok()) {
        confirmed.push_back(m.id);
        continue;
      }
      if (refused) {
        Refused(m, s);
        continue;
      }
      run.held.insert(key);
      unconfirmed.push_back(m.id);
      if (first.ok()) first = std::move(s);
    }
    Forget(confirmed);
    Release(unconfirmed);
    kept += static_cast<int64_t>(unconfirmed.size());
    // No connection left for this call: the rest stays as it is.
    if (!conn_->failure().ok()) {
      base::Result<std::set<std::pair<std::string, std::string>>> held =
          db_.PendingInstitutions();
      run.held.insert(held.value.begin(), held.value.end());
      if (base::Result<int64_t> left = db_.CountPending(); left.ok()) kept = left.value;
      break;
    }
  }
  if (kept > 0) log.Warn("pending messages kept", {{"count", kept}, {"error", first}});
}

void Announcer::Send(const PendingMessage& m, bool behind) {
  DB::Announcing& run = db_.announcing();
  std::pair<std::string, std::string> key(m.parser, m.name);
  if (behind) run.held.insert(key);
  bool refused = false;
  base::Status s =
      run.held.count(key) ? base::Status::Error(kHeldBack) : Deliver(m.payload, &refused);
  if (refused) {
    Refused(m, s);
    return;
  }
  if (s.ok()) {
    // A run without a deadline cannot hold a lease for as long as it may
    // last: it forgets the message now, before another run could take it.
    if (!db_.run_ends()) {
      base::Status dropped = db_.DropPending({m.id});
      if (dropped.ok()) {
        AddToCount(&InspectCounts::pending_messages, -1);
        return;
      }
      WarnNotCleared(db_, 1, dropped);
    }
    if (run.confirmed.empty()) run.confirmed_since = std::chrono::steady_clock::now();
    run.confirmed.push_back(m.id);
    AddToCount(&InspectCounts::pending_messages, -1);
    return;
  }
  run.held.insert(std::move(key));
  Release({m.id});
  db_.log().Warn("message kept pending", {{"name", m.name}, {"error", s}});
}

}  // namespace db
