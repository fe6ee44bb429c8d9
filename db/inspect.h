// Change inspection: what a reader found is compared with what is stored,
// stored when it is news, and announced on the bus.
#ifndef DB_INSPECT_H_
#define DB_INSPECT_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/history.h"
#include "base/status.h"
#include "db/db.h"

namespace db {

// Compares `enter` with the latest stored record of the same reader and
// institution, stores it when it is the first or a change, and announces it
// on the bus. `dbi` may be null (an error, not a fault).
//
// Opens one bus connection per call and closes it before returning. NATSURI
// empty or unset gives the publisher's abort (Status::Kind::kAbort) before
// anything is stored. A message goes out only after its history row was
// written; a first sighting writes the institution and its first history in
// one transaction, so a failure leaves neither. A record whose figures are
// not finite numbers is refused: nothing stored or sent.
base::Status Inspect(DB* dbi, const base::History& enter);

// What Inspect did, added up over the calls made while it was set (see
// CountInspections). For the run's metrics; Inspect only adds to it. Any
// thread may read it meanwhile (a run ended by its deadline writes its
// metrics from another thread).
struct InspectCounts {
  std::atomic<int64_t> records{0};               // records handed over (the gate let them in)
  std::atomic<int64_t> changes_stored{0};        // records stored (first sightings and changes)
  std::atomic<int64_t> messages_published{0};    // change messages the bus client took
  std::atomic<int64_t> bus_connect_failures{0};  // calls whose bus connect failed
  std::atomic<int64_t> publish_failures{0};      // publishes refused on a connected bus
};

// From now on every Inspect call adds what it did to `*counts`; null (the
// default) counts nothing. Set it before the readers run, from the thread
// that runs them, and keep it alive until they are done. Counting changes
// no result, line, row or message.
void CountInspections(InspectCounts* counts);

// The JSON change message: {"message":..,"data":{"before":..,"after":..},
// "error":null}. Fails when a record cannot be encoded.
base::Result<std::string> EncodeMessage(std::string_view message,
                                        const base::History& before,
                                        const base::History& after);

}  // namespace db

#endif  // DB_INSPECT_H_
