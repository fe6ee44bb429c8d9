// The rate store: institutions and the history of their figures in one
// SQLite database, and the change messages not yet confirmed by the bus.
// What is new is decided and announced by Inspect (db/inspect.h).
#ifndef DB_DB_H_
#define DB_DB_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/history.h"
#include "base/latch.h"
#include "base/log.h"
#include "base/status.h"
#include "base/time.h"
#include "pub/pub.h"

namespace db {

struct Institution {
  int64_t ID = 0;
  std::string Name;
  std::string ShortName;
  base::Time Created;  // not read back: always the zero time
};

// A change message stored beside the change it announces, until the bus
// confirmed it.
struct PendingMessage {
  int64_t id = 0;       // oldest first
  std::string parser;   // the reader and institution it is about
  std::string name;
  std::string payload;  // byte for byte as first encoded
};

// What Inspect did, added up over a run. For the run's metrics; Inspect
// only adds to it. Any thread may read it meanwhile (a run ended by its
// deadline writes its metrics from another thread).
struct InspectCounts {
  std::atomic<int64_t> records{0};               // records handed over (the gate let them in)
  std::atomic<int64_t> changes_stored{0};        // records stored (first sightings and changes)
  std::atomic<int64_t> messages_published{0};    // change messages the bus confirmed
  std::atomic<int64_t> bus_connect_failures{0};  // calls whose bus connect failed
  std::atomic<int64_t> publish_failures{0};      // sends that failed on a connected bus
  // Messages still pending in the store when the run's store work ended:
  // counted when the tables are set up and kept up to date by Inspect.
  std::atomic<int64_t> pending_messages{0};
};

// What a run gives its store handle.
struct Options {
  pub::Options bus = {};            // how change messages are published
  InspectCounts* counts = nullptr;  // where Inspect adds up what it did; null: nowhere
  // When the run ends at the latest (its deadline), in Unix seconds; none
  // when it has no deadline. The run's leases on pending messages last
  // that long.
  std::optional<int64_t> run_ends = std::nullopt;
};

class Connection;

// The store handle: one connection to the database (reopened after 10
// seconds idle), the run's logger and the run's bus. Made once by Dial;
// never closed.
class DB {
 public:
  DB(std::unique_ptr<Connection> conn, base::Logger log, Options options = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Applies the schema: the four tables of the rate store, then the table
  // of pending messages. A failing statement gives an abort
  // (Status::Kind::kAbort) carrying the engine's message; the statements
  // before it stay applied.
  base::Status CreateTables();

  // The latest history of `name` as reader `parser` reported it. No history
  // gives the no-rows error (Status::Kind::kNoRows).
  base::Result<base::History> GetLatest(std::string_view parser,
                                        std::string_view name);
  // Stores one history row for institution `id`.
  base::Status AddNew(const base::History& row, int64_t id);
  // Stores a new institution row; gives its id (0 on failure).
  base::Result<int64_t> ADDInstitution(std::string_view name);
  base::Result<Institution> GETInstitution(std::string_view name);

  // ---- Pending messages (db/pending.cc) ----
  //
  // A message is stored as pending by the run that stored its change, and
  // that run sends it. Until the run is done with it no other run takes it:
  // its lease lasts until the run's end (run_ends), or kPendingLeaseSeconds
  // for a run without a deadline, which forgets each message as soon as
  // the bus confirmed it. A run that could not get it confirmed releases it
  // at once. A released message, or one whose run died before it was done,
  // goes out with the next run that claims it.

  // Stores a message as pending, being sent by this run; gives its id.
  // Meant for the transaction that stores the change it announces.
  base::Result<int64_t> AddPending(std::string_view parser, std::string_view name,
                                   std::string_view payload);
  // Claims for this run up to `limit` messages with ids above `after` that
  // no run is sending, oldest first, in one transaction.
  base::Result<std::vector<PendingMessage>> ClaimPending(int64_t after, int64_t limit);
  // Forgets the messages `ids` (the bus confirmed them).
  base::Status DropPending(const std::vector<int64_t>& ids);
  // Gives the messages `ids` up, for a later run to send.
  base::Status ReleasePending(const std::vector<int64_t>& ids);
  // Drops the messages stored before `now` less kPendingDays, and all but
  // the newest kPendingKept; gives how many went.
  base::Result<int64_t> DropOldPending(const base::Time& now);
  base::Result<int64_t> CountPending();
  // The readers and institutions (parser, name) with a message pending;
  // with `leased`, only those with a message that a run is sending now.
  base::Result<std::set<std::pair<std::string, std::string>>> PendingInstitutions(
      bool leased = false);
  // Whether a message of reader `parser` and institution `name` is pending.
  base::Result<bool> HasPending(std::string_view parser, std::string_view name);
  // When the run ends at the latest; none without a deadline.
  const std::optional<int64_t>& run_ends() const { return run_ends_; }

  static constexpr int kPendingDays = 7;
  static constexpr int64_t kPendingKept = 10000;
  // Longer than a run takes to send one message (a few seconds, bounded)
  // and to write down the outcome (the busy timeout).
  static constexpr int64_t kPendingLeaseSeconds = 30;

  const base::Logger& log() const { return log_; }

  // The run's bus: its options, and what it learned of the servers.
  pub::Bus& bus() { return bus_; }
  // Where Inspect adds up what it did; null when nobody counts.
  InspectCounts* counts() const { return counts_; }

  // What Inspect keeps between its calls of one run: whether the pending
  // messages went out yet (the first call sends them); the readers and
  // institutions (parser, name) whose messages stay pending, so that their
  // later messages of the run stay behind them rather than overtake them;
  // and the messages the bus confirmed that are still to be forgotten
  // (with the next stored change, or by Settle), since when.
  struct Announcing {
    bool pending_sent = false;
    std::set<std::pair<std::string, std::string>> held;
    std::vector<int64_t> confirmed;
    std::chrono::steady_clock::time_point confirmed_since;
  };
  Announcing& announcing() { return announcing_; }

  // From now on Inspect first waits for `latch` to open and, when it opens
  // with an error, returns that error having done nothing else: nothing
  // read, stored or announced (a run whose browsers did not all start
  // stores nothing).
  void HoldWritesUntil(std::shared_ptr<const base::Latch> latch) { latch_ = std::move(latch); }
  const std::shared_ptr<const base::Latch>& write_latch() const { return latch_; }

 private:
  friend Connection& ConnectionOf(DB& db);

  std::unique_ptr<Connection> conn_;
  base::Logger log_;
  std::shared_ptr<const base::Latch> latch_;
  pub::Bus bus_;
  InspectCounts* counts_;
  std::optional<int64_t> run_ends_;
  Announcing announcing_;
};

// Opens the database named by `path` (a file path, or a "file:" URI, with
// optional "?" parameters: db/source.h) and logs "opened database". The
// data source's warnings go first, one line each, to standard error. A
// database that cannot be opened gives an abort (Status::Kind::kAbort)
// whose message is the two lines "pinging database: <why>" and "pinging
// database"; nothing is logged then.
base::Result<std::unique_ptr<DB>> Dial(std::string_view path, const base::Logger& log,
                                       Options options = {});

}  // namespace db

#endif  // DB_DB_H_
