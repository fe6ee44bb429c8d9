// Change inspection: what a reader found is compared with what is stored,
// stored when it is news, and announced on the bus.
#ifndef DB_INSPECT_H_
#define DB_INSPECT_H_

#include <string>
#include <string_view>

#include "base/history.h"
#include "base/status.h"
#include "db/db.h"

namespace db {

// Compares `enter` with the latest stored record of the same reader and
// institution, stores it when it is the first or a change, and announces it
// on the run's bus (dbi->bus()). `dbi` may be null (an error, not a fault).
//
// Opens one bus connection per call and closes it before returning (a
// second one when a send fails: see Announcer). NATSURI empty or unset
// gives the publisher's abort (Status::Kind::kAbort) before anything is
// stored. A first sighting writes the institution and its first history in
// one transaction, so a failure leaves neither; the change message is
// stored as pending in the same transaction, and goes out after it, to be
// forgotten once the bus confirmed it. A message the bus did not confirm
// stays pending, with a WARN line, and the record's result is as if it had
// gone out: the first call of the next run sends it, before its own. The
// first call of a run sends what earlier runs left pending. A message of
// an institution with an older one still pending (another run's, say) is
// kept pending behind it, so that the bus carries each institution's
// messages in the order of the store. In a run with a deadline a confirmed
// message is forgotten in the transaction of the next change stored, or by
// Settle, so that a healthy bus costs no write of its own; in one without,
// at once. One the bus refuses for good is dropped (see Announcer). A record whose
// figures are not finite numbers is refused: nothing stored or sent. What
// each call did is added to dbi->counts().
base::Status Inspect(DB* dbi, const base::History& enter);

// Ends the run's store work: the messages the bus confirmed since the last
// stored change are forgotten (one statement), so that a run whose bus
// confirmed everything leaves no message pending. Call once the readers
// are done; `dbi` may be null.
void Settle(DB* dbi);

// The JSON change message: {"message":..,"data":{"before":..,"after":..},
// "error":null}. Fails when a record cannot be encoded.
base::Result<std::string> EncodeMessage(std::string_view message,
                                        const base::History& before,
                                        const base::History& after);

}  // namespace db

#endif  // DB_INSPECT_H_
