// Change inspection: compare, store what is news, announce it.
#include "db/inspect.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include "base/json.h"
#include "db/announce.h"
#include "db/internal.h"
#include "pub/pub.h"

namespace db {
namespace {

// The message for `before` -> `after`; empty (after an ERROR line) when a
// record cannot be encoded.
std::string Payload(const base::Logger& log, std::string_view message,
                    const base::History& before, const base::History& after) {
  base::Result<std::string> m = EncodeMessage(message, before, after);
  if (!m.ok()) log.Error("marshaling struct", {{"error", m.status}});
  return m.value;
}

// How long a confirmed message may wait for a change to be forgotten with:
// half its lease.
constexpr auto kConfirmedKept = std::chrono::seconds(DB::kPendingLeaseSeconds / 2);

void Count(DB& db, std::atomic<int64_t> InspectCounts::*field) {
  if (InspectCounts* c = db.counts()) ++(c->*field);
}

}  // namespace

base::Result<std::string> EncodeMessage(std::string_view message,
                                        const base::History& before,
                                        const base::History& after) {
  std::string out = "{\"message\":";
  base::AppendJSONString(&out, message, base::Escape::kMessage);
  out += ",\"data\":{\"before\":";
  if (base::Status s = base::AppendHistoryJSON(&out, before, base::Escape::kMessage);
      !s.ok()) {
    return s;
  }
  out += ",\"after\":";
  if (base::Status s = base::AppendHistoryJSON(&out, after, base::Escape::kMessage);
      !s.ok()) {
    return s;
  }
  out += "},\"error\":null}";
  return out;
}

base::Status Inspect(DB* dbi, const base::History& enter) {
  if (dbi == nullptr) return base::Status::Error("nil or empty database");
  if (const std::shared_ptr<const base::Latch>& latch = dbi->write_latch()) {
    if (base::Status s = latch->Wait(); !s.ok()) return s;
  }
  Count(*dbi, &InspectCounts::records);
  base::Result<std::unique_ptr<pub::Connection>> conn = dbi->bus().Connect();
  if (!conn.ok()) return conn.status;
  Announcer bus(*dbi, std::move(conn.value));
  if (!bus.connected()) Count(*dbi, &InspectCounts::bus_connect_failures);
  bus.SendPending();
  const base::Logger& log = dbi->log();
  DB::Announcing& run = dbi->announcing();
  // Long before their lease runs out, whatever else the run does.
  if (!run.confirmed.empty() &&
      std::chrono::steady_clock::now() - run.confirmed_since > kConfirmedKept) {
    ForgetConfirmed(*dbi);
  }

  // Such a figure can be neither compared nor announced.
  if (!std::isfinite(enter.Compra) || !std::isfinite(enter.Venta)) {
    return base::Status::Error("refusing a record whose figures are not all finite: " +
                               base::PrintHistory(enter));
  }

  // The comparison and the insert form one transaction, so that two runs
  // that overlap cannot both find the same record new: the one that did not
  // store fails (the engine refuses its write as busy) or, when "_txlock"
  // makes runs wait for each other, finds the record already stored.
  bool stored = false;
  // The message stored as pending with the change; none (id 0) when
  // nothing was stored or there is nothing to announce.
  PendingMessage message;
  message.parser = enter.Parser;
  message.name = enter.Name;
  bool forgot = false;  // what the bus confirmed before goes with it
  bool behind = false;  // an older message of the institution is pending
  // Stores `enter` for institution `id`, with its message as pending.
  auto store = [&](int64_t id, std::string payload) -> base::Status {
    if (base::Status st = dbi->AddNew(enter, id); !st.ok()) return st;
    if (!run.confirmed.empty()) {
      if (base::Status st = dbi->DropPending(run.confirmed); !st.ok()) return st;
      forgot = true;
    }
    // An empty payload carries nothing worth announcing.
    if (!payload.empty()) {
      // Another run's (or one this run could not send): this one waits.
      base::Result<bool> older = dbi->HasPending(enter.Parser, enter.Name);
      if (!older.ok()) return older.status;
      behind = older.value;
      base::Result<int64_t> pending = dbi->AddPending(enter.Parser, enter.Name, payload);
      if (!pending.ok()) return pending.status;
      message.id = pending.value;
      message.payload = std::move(payload);
    }
    stored = true;
    return base::Status();
  };
  base::Status s = ConnectionOf(*dbi).InTransaction([&]() -> base::Status {
    base::Result<base::History> hist = dbi->GetLatest(enter.Parser, enter.Name);
    if (hist.status.Is(base::Status::Kind::kNoRows)) {
      log.Info("adding new item to table: ", {{"parse", enter.Parser}, {"name", enter.Name}});
      std::string p = Payload(log, "add new institution", base::History{}, enter);
      // The institution and its first history stay together or not at all.
      base::Result<int64_t> id = dbi->ADDInstitution(enter.Name);
      if (!id.ok()) return id.status;
      return store(id.value, std::move(p));
    }
    if (!hist.ok()) {
      log.Error("row is nil", {{"name", enter.Name}, {"parser", enter.Parser}});
      return base::Status::Error("row is nil, not entering row");
    }

    const base::History& last = hist.value;
    if (enter.Compra == last.Compra && enter.Venta == last.Venta) return base::Status();

    log.Info("change registered, adding item", {{"parse", enter.Parser},
                                                {"name", enter.Name},
                                                {"compra enter", enter.Compra},
                                                {"compra db", last.Compra},
                                                {"venta enter", enter.Venta},
                                                {"venta db", last.Venta}});
    std::string p = Payload(log, "change registered", last, enter);
    base::Result<Institution> inst = dbi->GETInstitution(enter.Name);
    if (!inst.ok()) return inst.status;
    return store(inst.value.ID, std::move(p));
  });
  if (!s.ok()) return s;
  if (forgot) run.confirmed.clear();
  if (!stored) return base::Status();
  Count(*dbi, &InspectCounts::changes_stored);
  if (message.id == 0) return base::Status();
  Count(*dbi, &InspectCounts::pending_messages);
  bus.Send(message, behind);
  return base::Status();
}

void Settle(DB* dbi) {
  if (dbi != nullptr) ForgetConfirmed(*dbi);
}

}  // namespace db
