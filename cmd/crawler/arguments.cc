#include "cmd/crawler/arguments.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/version.h"

namespace crawler {
namespace {

constexpr char kHelp[] = R"(Usage: crawler [--help | --version]

Reads the US dollar buy and sell rates of one Dominican financial institution,
or the general table of many, from its web page in headless browsers; stores
what changed in SQLite and announces each change on NATS. One start does one
task. The settings come from the environment:

  WHO            the task: apa, bcd, brd, bnc, vimenca, bhd, bpd, scotia; any
                 other value, empty or unset runs the general table (inf)
  DBURI          the SQLite database: a path or a file: URI, with parameters
  NATSURI        the NATS server, e.g. nats://127.0.0.1:4222
  APA BCD BDR BHD BNC BPD GENERAL SCOTIA VIMENCA
                 the page address of each task (BDR: brd, GENERAL: inf)
  RUN_TIMEOUT    a deadline for the whole run, in whole seconds
  METRICS_DIR    the directory of the run's Prometheus metrics file
  METRICS_PUSHGATEWAY
                 a Prometheus Pushgateway (http://host:port) to push them to
  SNAPSHOT_DIR   the directory of the snapshots of failed attempts
  SNAPSHOT_KEEP  snapshots kept per task (20)
  BROWSER_CACHE  the directory of the browsers' start-up caches
  BROWSER_ISOLATION
                 namespaces (default): the browsers in private namespaces;
                 container: in the container's own (the image sets it)
  CHROMIUM_PATH FIREFOX_PATH WEBKIT_WEBDRIVER WEBKIT_MINIBROWSER NODE
  PLAYWRIGHT_DRIVER_PATH
                 where the browsers and the driver are, when not the default

Standard output carries the run's log, one JSON object per line.
Exit status: 0 the task succeeded, 1 it failed, 2 the run aborted.

  --help     print this help and exit
  --version  print the version and exit

Any other argument is ignored. See crawler(1).
)";

[[noreturn]] void Print(const std::string& text) {
  base::WriteOut(STDOUT_FILENO, text);
  std::exit(0);
}

}  // namespace

void HandleArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") Print(kHelp);
    if (arg == "--version") Print(std::string("crawler ") + base::kVersion + "\n");
  }
}

}  // namespace crawler
