// Change inspection: compare, store what is news, announce it.
#include "db/inspect.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <utility>

#include "base/json.h"
#include "db/internal.h"
#include "pub/pub.h"

namespace db {
namespace {

// Closes the bus connection on every way out of Inspect.
class BusGuard {
 public:
  explicit BusGuard(std::unique_ptr<pub::Connection> conn) : conn_(std::move(conn)) {}
  ~BusGuard() { conn_->Close(); }
  pub::Connection& operator*() { return *conn_; }

 private:
  std::unique_ptr<pub::Connection> conn_;
};

// The message for `before` -> `after`; empty (after an ERROR line) when a
// record cannot be encoded.
std::string Payload(const base::Logger& log, std::string_view message,
                    const base::History& before, const base::History& after) {
  base::Result<std::string> m = EncodeMessage(message, before, after);
  if (!m.ok()) log.Error("marshaling struct", {{"error", m.status}});
  return m.value;
}

std::atomic<InspectCounts*> counts_hook{nullptr};

// Adds `n` to the member `field` of the counts, when they are kept.
void Count(std::atomic<int64_t> InspectCounts::*field, int64_t n = 1) {
  if (InspectCounts* c = counts_hook.load(std::memory_order_relaxed)) c->*field += n;
}

// Announces what was stored. An empty payload carries nothing worth
// announcing, so it is not sent. The outcome changes nothing for the
// caller (the row is stored either way); it is only counted.
void Announce(pub::Connection& bus, const std::string& payload) {
  if (payload.empty()) return;
  if (bus.Publish(pub::kSubject, payload).ok()) {
    Count(&InspectCounts::messages_published);
  } else if (bus.connected()) {
    Count(&InspectCounts::publish_failures);
  }
}

}  // namespace

void CountInspections(InspectCounts* counts) { counts_hook.store(counts); }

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
  Count(&InspectCounts::records);
  base::Result<std::unique_ptr<pub::Connection>> conn = pub::Publisher();
  if (!conn.ok()) return conn.status;
  BusGuard bus(std::move(conn.value));
  if (!(*bus).connected()) Count(&InspectCounts::bus_connect_failures);
  const base::Logger& log = dbi->log();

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
  std::string payload;  // stays empty when nothing was stored
  base::Status s = ConnectionOf(*dbi).InTransaction([&]() -> base::Status {
    base::Result<base::History> hist = dbi->GetLatest(enter.Parser, enter.Name);
    if (hist.status.Is(base::Status::Kind::kNoRows)) {
      log.Info("adding new item to table: ", {{"parse", enter.Parser}, {"name", enter.Name}});
      std::string p = Payload(log, "add new institution", base::History{}, enter);
      // The institution and its first history stay together or not at all.
      base::Result<int64_t> id = dbi->ADDInstitution(enter.Name);
      if (!id.ok()) return id.status;
      if (base::Status st = dbi->AddNew(enter, id.value); !st.ok()) return st;
      stored = true;
      payload = std::move(p);
      return base::Status();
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
    if (base::Status st = dbi->AddNew(enter, inst.value.ID); !st.ok()) return st;
    stored = true;
    payload = std::move(p);
    return base::Status();
  });
  if (!s.ok()) return s;
  if (stored) Count(&InspectCounts::changes_stored);
  Announce(*bus, payload);
  return base::Status();
}

}  // namespace db
