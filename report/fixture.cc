#include "report/fixture.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/time.h"
#include "db/db.h"
#include "metrics/metrics.h"

namespace report::fixture {
namespace {

// One series is a name together with a parser: "banreservas" appears under both "inf" and "brd",
// with separate figures.
struct Reading {
  const char* name;
  const char* parser;
  double buy, sell;
};

// The sample pages' figures: the general table's usable rows, two it
// listed later, and the other readers' own pages.
constexpr Reading kFirst[] = {
    {"banco popular dominicano", "inf", 58.45, 59.25},
    {"banreservas", "inf", 58.40, 59.30},
    {"bhd", "inf", 58.35, 59.35},
    {"scotiabank cambio online", "inf", 58.40, 59.10},
    {"banesco", "inf", 58.30, 59.40},
    {"banco santa cruz", "inf", 58.25, 59.45},
    {"banco caribe", "inf", 58.20, 59.50},
    {"banco bdi", "inf", 58.30, 59.20},
    {"banco vimenca", "inf", 58.15, 59.55},
    {"banco lopez de haro", "inf", 58.35, 59.15},
    {"banco promerica", "inf", 58.10, 59.60},
    {"banco lafise", "inf", 58.30, 59.35},
    {"bellbank", "inf", 58.25, 59.40},
    {"banco ademi", "inf", 58.00, 59.70},
    {"banco multiple activo", "inf", 58.20, 59.45},
    {"jmmb bank", "inf", 58.35, 59.25},
    {"citibank", "inf", 58.40, 59.20},
    {"asociacion popular de ahorros y prestamos", "inf", 58.45, 59.20},
    {"asociacion cibao de ahorros y prestamos", "inf", 58.40, 59.30},
    {"asociacion la nacional de ahorros y prestamos", "inf", 58.35, 59.35},
    {"asociacion duarte", "inf", 58.10, 59.50},
    {"asociacion mocana", "inf", 58.05, 59.55},
    {"asociacion romana", "inf", 58.00, 59.60},
    {"asociacion peravia", "inf", 58.15, 59.45},
    {"asociacion bonao", "inf", 58.10, 59.50},
    {"asociacion maguana", "inf", 58.05, 59.65},
    {"asociacion noroestana", "inf", 58.00, 59.70},
    {"alaver", "inf", 58.20, 59.40},
    {"banco adopem", "inf", 58.10, 59.60},
    {"motor credito", "inf", 58.00, 59.80},
    {"banco confisa", "inf", 58.05, 59.75},
    {"banco fihogar", "inf", 58.00, 59.75},
    {"banco union", "inf", 58.10, 59.65},
    {"banco bancotui", "inf", 58.15, 59.55},
    {"banco gruficorp", "inf", 58.05, 59.70},
    {"banco cofaci", "inf", 58.00, 59.80},
    {"caribe express", "inf", 58.50, 59.05},
    {"gamelin", "inf", 58.55, 59.00},
    {"remesas vimenca", "inf", 58.45, 59.10},
    {"capla", "inf", 58.50, 59.15},
    {"sct agente de cambio", "inf", 58.55, 59.05},
    {"girosol", "inf", 58.40, 59.20},
    {"mil cambio", "inf", 58.45, 59.15},
    {"divisas quezada", "inf", 58.50, 59.10},
    {"cambio extranjero taveras", "inf", 58.35, 59.25},
    {"agente de cambio la nacional", "inf", 58.40, 59.20},
    {"inversiones penaranda", "inf", 58.45, 59.15},
    {"credito nandu", "inf", 58.30, 59.30},
    {"scotiabank", "inf", 58.20, 59.30},
    {"cambios alvarez", "inf", 58.50, 59.10},
    {"unicambio", "inf", 58.40, 59.20},
    {"transcambio", "inf", 58.45, 59.10},
    {"casa de cambio fenix", "inf", 58.35, 59.20},
    {"cambios & remesas del este", "inf", 58.40, 59.15},
    {"munditransfer", "inf", 58.50, 59.10},
    {"cambio cibao rio", "inf", 58.45, 59.20},
    {"banco atlantico", "inf", 58.05, 59.65},
    {"banco agricola", "inf", 57.95, 59.75},
    {"asociacion popular de ahorros y prestamos", "apap", 58.40, 59.25},
    {"banco central dominicano", "bcd", 58.6012, 58.8790},
    {"banreservas", "brd", 58.35, 59.35},
    {"banesco", "bnc", 58.25, 59.45},
    {"banco vimenca", "vimenca", 58.20, 59.50},
    {"banco hipotecario dominicano", "bhd", 58.30, 59.40},
    {"banco popular", "bpd", 58.50, 59.30},
    {"scotiabank", "scotia", 58.25, 59.35},
    {"scotiabank cambio online", "scotia", 58.45, 59.15},
};

// sqlite3_close_v2 puts off the real close while statements are still open, where sqlite3_close
// would refuse.
struct CloseConn {
  void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
};
struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// The crawler's schema made by the store, then the rows that `fill`
// writes through `add`, in one transaction.
class Filler {
 public:
  static base::Result<std::unique_ptr<Filler>> Open(const std::string& path) {
    {
      // Discards the store's log messages. It is declared before the store and so outlives it, and
      // both are gone at the end of this block, before the second connection opens the file.
      const base::Logger quiet([](std::string_view) {});
      base::Result<std::unique_ptr<db::DB>> store = db::Dial(path, quiet);
      if (!store.ok()) return store.status;
      if (base::Status s = store.value->CreateTables(); !s.ok()) return s;
    }
    sqlite3* c = nullptr;
    if (sqlite3_open(path.c_str(), &c) != SQLITE_OK) {
      // A failed open usually still hands back a handle that has to be closed; closing null does
      // nothing.
      sqlite3_close(c);
      return base::Status::Error("cannot open " + path);
    }
    // From here the Filler owns the connection, so each early return below closes it.
    auto f = std::unique_ptr<Filler>(new Filler(c));
    // One transaction for all rows: otherwise each insert would commit on its own, which is slow
    // and could leave a half-filled store.
    if (base::Status s = f->Exec("BEGIN"); !s.ok()) return s;
    f->inst_ = f->Prepare(
        "INSERT INTO institutions (name, short_name, created) VALUES (?1, ?2, ?3)");
    f->hist_ = f->Prepare(
        "INSERT INTO histories (name_id, compra, venta, parser, parsed) VALUES (?1, ?2, ?3, ?4, ?5)");
    // Prepare reports failure as a null statement, with the reason left on the connection.
    if (!f->inst_ || !f->hist_) return f->Error();
    return f;
  }

  // The id of the institution `name`, added when new.
  base::Result<int64_t> Institution(const std::string& name, int64_t t) {
    // The id is the position plus one, which holds while the table started empty, ids count up
    // from 1 and all names came through here. AddInstitution does not record its name in names_,
    // so calling it directly on the same Filler would shift later ids. "banreservas" is second in
    // kFirst and gets 2, and its "brd" entry finds 2 again.
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return static_cast<int64_t>(i + 1);
    }
    names_.push_back(name);
    return AddInstitution(name, t);
  }

  // A new institution row, for names known to be new; gives its id.
  base::Result<int64_t> AddInstitution(const std::string& name, int64_t t) {
    const std::string created = base::FormatTimestamp(base::Time::FromUnix(t, 0));
    sqlite3_bind_text(inst_.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
    // The first three bytes, so "banco popular dominicano" gives "ban". The temporary string dies
    // with this statement, hence SQLITE_TRANSIENT, which makes SQLite copy it.
    sqlite3_bind_text(inst_.get(), 2, name.substr(0, 3).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(inst_.get(), 3, created.c_str(), -1, SQLITE_TRANSIENT);
    if (base::Status s = Step(inst_.get()); !s.ok()) return s;
    // Must be read before another insert on this connection replaces it.
    return sqlite3_last_insert_rowid(conn_.get());
  }

  // Adds one history row at `t` (Unix seconds) for an id that Institution or AddInstitution gave.
  // Each parameter is bound anew on each call, because sqlite3_reset keeps old bindings.
  base::Status Add(int64_t id, double buy, double sell, const char* parser, int64_t t) {
    const std::string parsed = base::FormatTimestamp(base::Time::FromUnix(t, 0));
    sqlite3_bind_int64(hist_.get(), 1, id);
    sqlite3_bind_double(hist_.get(), 2, buy);
    sqlite3_bind_double(hist_.get(), 3, sell);
    sqlite3_bind_text(hist_.get(), 4, parser, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(hist_.get(), 5, parsed.c_str(), -1, SQLITE_TRANSIENT);
    return Step(hist_.get());
  }

  // Has to be the last call: it finalizes both statements, so no row can be added afterwards.
  // Without it the rows are lost when the connection closes.
  base::Status Commit() {
    inst_.reset();
    hist_.reset();
    return Exec("COMMIT");
  }

 private:
  explicit Filler(sqlite3* c) : conn_(c) {}

  // Reads the connection's latest message, so call it before any other SQLite call replaces it.
  base::Status Error() { return base::Status::Error(sqlite3_errmsg(conn_.get())); }
  base::Status Exec(const char* sql) {
    return sqlite3_exec(conn_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK ? base::Status()
                                                                                : Error();
  }
  std::unique_ptr<sqlite3_stmt, Finalize> Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn_.get(), sql, -1, &st, nullptr);
    return std::unique_ptr<sqlite3_stmt, Finalize>(st);
  }
  base::Status Step(sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    // Resetting readies the statement for its next use. After a failed step the reset reports the
    // same error, so Error still finds its message.
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? base::Status() : Error();
  }

  // Declared before the statements so that it is destroyed after them.
  std::unique_ptr<sqlite3, CloseConn> conn_;
  std::unique_ptr<sqlite3_stmt, Finalize> inst_, hist_;
  std::vector<std::string> names_;
};

// Figures as the pages give them: two decimals (four for the central bank).
double Round(double v, bool fine) {
  // Scales, rounds to a whole number and scales back: 58.4512 stays as it is when `fine`, and
  // otherwise becomes 58.45.
  const double k = fine ? 1e4 : 1e2;
  return std::round(v * k) / k;
}

}  // namespace

base::Status WriteMarket(const std::string& path, const MarketOptions& o) {
  base::Result<std::unique_ptr<Filler>> f = Filler::Open(path);
  if (!f.ok()) return f.status;
  constexpr int64_t kSeries = std::size(kFirst);
  std::mt19937 rng(20240201);
  std::vector<int64_t> ids;
  std::vector<Reading> now(std::begin(kFirst), std::end(kFirst));
  for (const Reading& r : kFirst) {
    base::Result<int64_t> id = f.value->Institution(r.name, o.start);
    if (!id.ok()) return id.status;
    ids.push_back(id.value);
  }
  // Each first crawl a few seconds after the one before, as tasks run.
  for (int64_t i = 0; i < kSeries; ++i) {
    const Reading& r = kFirst[i];
    if (base::Status s = f.value->Add(ids[i], r.buy, r.sell, r.parser, o.start + i * 7); !s.ok()) {
      return s;
    }
  }
  // The other rows spread evenly over the (series, day) slots.
  const int64_t slots = kSeries * o.days;
  const int64_t changes = std::max<int64_t>(0, o.rows - kSeries);
  auto index = [&](std::string_view name, std::string_view parser) -> int64_t {
    for (int64_t i = 0; i < kSeries; ++i) {
      if (kFirst[i].name == name && kFirst[i].parser == parser) return i;
    }
    return -1;
  };
  struct Stored {
    int64_t t, i;
    double buy, sell;
  };
  std::vector<Stored> rows;
  std::vector<bool> stops(kSeries, false);
  if (o.planted) {
    for (const char* name : {"gamelin", "caribe express", "banco cofaci", "banco ademi"}) {
      stops[index(name, "inf")] = true;
    }
  }
  for (int64_t k = 0; k < slots; ++k) {
    if ((k + 1) * changes / slots == k * changes / slots) continue;
    const int64_t day = k / kSeries + 1, i = k % kSeries;
    if (stops[i] && day > 3) continue;
    Reading& r = now[i];
    const bool fine = std::string_view(r.parser) == "bcd";
    // Up or down by a few centavos, buy and sell together or apart.
    const double step = (static_cast<int>(rng() % 7) - 3) * (fine ? 0.0113 : 0.05);
    r.buy = Round(r.buy + step, fine);
    r.sell = Round(r.sell + step + (static_cast<int>(rng() % 3) - 1) * 0.05, fine);
    if (r.sell <= r.buy) r.sell = Round(r.buy + 0.3, fine);
    // Within the day's crawls, on a five-minute mark.
    const int64_t t = o.start + (day - 1) * 86400 + 3600 + static_cast<int64_t>(rng() % 200) * 300;
    rows.push_back({t, i, r.buy, r.sell});
  }
  if (o.planted) {
    struct Planted {
      const char* name;
      const char* parser;
      int day;  // the figures' day, 0 the first; then, when passing, sane again the next
      double buy, sell;
      bool passing;
    } planted[] = {
        {"gamelin", "inf", 2, 57.00, 57.20, false},  // the lowest sell, then stale
        {"banco caribe", "inf", 9, 0, 59.50, true},
        {"banreservas", "brd", 11, 58.35, 5935, true},
        {"sct agente de cambio", "inf", o.days - 1, 0, 59.05, false},
        {"mil cambio", "inf", o.days - 1, 59.60, 58.60, false},
        {"capla", "inf", o.days - 1, 5845, 59.15, false},
        {"banco hipotecario dominicano", "bhd", o.days - 1, 59.90, 60.00, false},
    };
    for (const Planted& p : planted) {
      const int64_t i = index(p.name, p.parser);
      const int64_t t = o.start + p.day * 86400 + 12 * 3600 + 150;
      rows.push_back({t, i, p.buy, p.sell});
      if (p.passing) rows.push_back({t + 3600, i, kFirst[i].buy, kFirst[i].sell});
    }
  }
  // Stored in the order of time, as crawls store them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Stored& a, const Stored& b) { return a.t < b.t; });
  for (const Stored& r : rows) {
    if (base::Status s = f.value->Add(ids[r.i], r.buy, r.sell, kFirst[r.i].parser, r.t); !s.ok()) {
      return s;
    }
  }
  return f.value->Commit();
}

base::Status WriteOneSource(const std::string& path, int64_t start, int64_t span, int64_t step) {
  base::Result<std::unique_ptr<Filler>> f = Filler::Open(path);
  if (!f.ok()) return f.status;
  base::Result<int64_t> id = f.value->Institution("banco popular", start);
  if (!id.ok()) return id.status;
  std::mt19937 rng(7);
  double buy = 58.50, sell = 59.30;
  // The end is excluded, so a span of 600 with a step of 300 gives two rows. `step` must be
  // positive, or the loop never ends.
  for (int64_t t = start; t < start + span; t += step) {
    // The cast comes before the subtraction because rng() is unsigned and a small draw minus 2
    // would wrap around.
    const double d = (static_cast<int>(rng() % 5) - 2) * 0.01;
    buy = Round(buy + d, false);
    // The selling rate moves with the buying rate plus a cent either way or none, but stays at
    // least 0.20 above it.
    sell = Round(std::max(sell + d + (static_cast<int>(rng() % 3) - 1) * 0.01, buy + 0.2), false);
    if (base::Status s = f.value->Add(id.value, buy, sell, "bpd", t); !s.ok()) return s;
  }
  return f.value->Commit();
}

base::Status WriteMany(const std::string& path, int64_t institutions, int64_t start,
                       int64_t span) {
  base::Result<std::unique_ptr<Filler>> f = Filler::Open(path);
  if (!f.ok()) return f.status;
  std::mt19937 rng(11);
  for (int64_t i = 0; i < institutions; ++i) {
    // Multiplying first keeps the spacing even: four institutions over 100 seconds land at 0, 25,
    // 50 and 75.
    const int64_t t = start + (institutions > 1 ? span * i / institutions : 0);
    // The number makes each name new, so the linear search in Institution, quadratic over many
    // names, is skipped.
    base::Result<int64_t> id = f.value->AddInstitution("entidad " + std::to_string(i), t);
    if (!id.ok()) return id.status;
    const double buy = 58 + (rng() % 100) / 100.0;
    if (base::Status s = f.value->Add(id.value, buy, buy + 0.8, "inf", t); !s.ok()) return s;
  }
  return f.value->Commit();
}

base::Status WriteMetricsRun(const std::string& dir, const std::string& task, double end,
                             int status) {
  metrics::Run run;
  run.task = task;
  run.start = end - 20;
  run.end = end;
  run.status = status;
  const std::string path = dir + "/rate_crawler_" + task + ".prom";
  std::string previous;
  // A file that cannot be opened, such as on a task's first run, leaves `previous` empty. The
  // stream is closed when the if ends, before the file is replaced.
  if (std::ifstream in(path); in) previous.assign(std::istreambuf_iterator<char>(in), {});
  return base::ReplaceFile(path, metrics::RenderEnd(run, previous), {.mode = 0644});
}

}  // namespace report::fixture
