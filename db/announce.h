// The bus side of one Inspect call: its connection, the pending messages
// that the run's first call sends, and the message of the change stored.
#ifndef DB_ANNOUNCE_H_
#define DB_ANNOUNCE_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "db/db.h"
#include "pub/pub.h"

namespace db {

// Forgets now the messages of the run that the bus confirmed and that no
// stored change took along yet. A failure is a WARN line: they go out again
// once their lease ran out (duplicates, which a stream drops).
void ForgetConfirmed(DB& db);

class Announcer {
 public:
  // `conn` comes from the run's bus (db.bus()).
  Announcer(DB& db, std::unique_ptr<pub::Connection> conn);
  ~Announcer();  // closes the connection
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  bool connected() const { return conn_->connected(); }

  // At the run's first call, and only then: drops the pending messages
  // past their bounds (ERROR "pending messages dropped" with "count"), then
  // sends those that no other run is sending, oldest first, and forgets
  // each that the bus confirmed or refused for good (see Refused). Those
  // not confirmed stay, with one WARN "pending messages kept" giving their
  // "count" and the first "error"; so do those of an institution with an
  // older message that another run is sending, and they go out after it.
  void SendPending();

  // Sends the message just stored as pending. Once the bus confirmed it, a
  // run with a deadline forgets it with its next stored change (its lease
  // keeps other runs from sending it meanwhile: see ForgetConfirmed), one
  // without at once. A refusal for good forgets it (see Refused).
  // Otherwise it stays, with WARN "message kept pending" naming the
  // institution ("name") and the "error". A message of a reader and
  // institution with an earlier message still pending (in this run, or
  // another run's: `behind`) is not sent: it goes out after that one, in a
  // later run.
  void Send(const PendingMessage& m, bool behind = false);

 private:
  // Sends one payload. After a failed send the next one goes over a new
  // connection, once per call: the bus then tries the other servers first.
  // `*refused` tells a refusal of the payload that no retry mends (the
  // connection is still good).
  base::Status Deliver(std::string_view payload, bool* refused);
  // Forgets a message the bus refused for good, with ERROR "message
  // refused by the bus" naming the institution ("name"), the payload's
  // "size" and the "error".
  void Refused(const PendingMessage& m, const base::Status& s);
  // Forgets what the bus confirmed.
  void Forget(const std::vector<int64_t>& ids);
  // Leaves what it did not confirm to a later run.
  void Release(const std::vector<int64_t>& ids);
  void AddToCount(std::atomic<int64_t> InspectCounts::*field, int64_t n);

  DB& db_;
  std::unique_ptr<pub::Connection> conn_;
  bool reconnected_ = false;
};

}  // namespace db

#endif  // DB_ANNOUNCE_H_
