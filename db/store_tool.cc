// Drives the store in a process of its own, for tests that need a real
// exit (the aborts) or many processes at once. The database is DBURI; the
// bus is NATSURI.
//
//   store_tool dial
//       Dial and CreateTables, nothing else.
//   store_tool inspect NAME PARSER COMPRA VENTA
//       One record, read now.
//   store_tool load PARSER COUNT
//       COUNT records over four institutions whose figures change on every
//       second record of the same institution.
// Errors of Inspect go to standard error; any makes the exit status 1. An
// abort ends it as it ends the crawler: the message, exit status 2.
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/history.h"
#include "base/log.h"
#include "base/time.h"
#include "db/inspect.h"

namespace {

// An abort ends the process as the crawler ends it.
[[noreturn]] void Aborted(const base::Status& abort) {
  std::cerr << abort.message() << "\n" << std::flush;
  std::_Exit(2);
}

int Usage() {
  std::cerr << "usage: store_tool dial | inspect NAME PARSER COMPRA VENTA | "
               "load PARSER COUNT\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  const char* uri = std::getenv("DBURI");
  const base::Logger log;
  base::Result<std::unique_ptr<db::DB>> dialed = db::Dial(uri ? uri : "", log);
  if (!dialed.ok()) Aborted(dialed.status);
  std::unique_ptr<db::DB> store = std::move(dialed.value);
  if (base::Status s = store->CreateTables(); !s.ok()) Aborted(s);

  int failures = 0;
  auto inspect = [&](const base::History& h) {
    base::Status s = db::Inspect(store.get(), h);
    if (s.Is(base::Status::Kind::kAbort)) Aborted(s);
    if (!s.ok()) {
      std::cerr << s.message() << "\n";
      ++failures;
    }
  };

  if (mode == "dial") {
    // done
  } else if (mode == "inspect" && argc == 6) {
    inspect({argv[2], std::strtod(argv[4], nullptr), std::strtod(argv[5], nullptr),
             argv[3], base::Time::Now()});
  } else if (mode == "load" && argc == 4) {
    static const char* kNames[] = {"banco popular", "banreservas",
                                   "banco x", "asociacion cibao de ahorros y prestamos"};
    const int count = std::atoi(argv[3]);
    const base::Time start = base::Time::FromCivilUTC({2024, 2, 9, 0, 0, 0, 0});
    for (int i = 0; i < count; ++i) {
      const int step = i / 4;
      // Distinct whole seconds keep "latest" well defined.
      inspect({kNames[i % 4], 50.0 + step / 2, 60.25, argv[2],
               base::Time::FromUnix(start.UnixSeconds() + i, 0)});
    }
  } else {
    return Usage();
  }
  db::Settle(store.get());
  return failures == 0 ? 0 : 1;
}
