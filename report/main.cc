// rate-report: one HTML page of the rate history in the store, for people.
//
//   rate-report [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--out FILE] DBURI
//
// Exit status 0 when the page was written; 2, with a one-line reason on
// standard error, for bad arguments or a store that cannot be read; 1 when
// the page could not be written out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "report/dates.h"
#include "report/page.h"
#include "report/store.h"

namespace {

constexpr char kName[] = "rate-report";

[[noreturn]] void Fail(int status, std::string_view why) {
  std::string line = std::string(kName) + ": " + std::string(why);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::cerr << line << '\n';
  std::exit(status);
}

bool WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `page` to `path` through a temporary file beside it and a rename,
// so a web server serving `path` never sees half a page. The file gets the
// usual permissions (0666 less the umask) rather than mkstemp's 0600.
std::optional<std::string> WriteAtomically(const std::string& path, std::string_view page) {
  std::string tmp = path + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return "cannot create " + tmp + ": " + std::strerror(errno);
  const mode_t mask = umask(0);
  umask(mask);
  std::optional<std::string> err;
  if (!WriteFd(fd, page) || fchmod(fd, 0666 & ~mask) != 0 || fsync(fd) != 0) {
    err = "cannot write " + tmp + ": " + std::strerror(errno);
  }
  if (close(fd) != 0 && !err) err = "cannot write " + tmp + ": " + std::strerror(errno);
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) {
    err = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
  }
  if (err) unlink(tmp.c_str());
  return err;
}

std::optional<int64_t> Day(const std::string& flag, const std::string& text, bool day_after) {
  if (text.empty()) return std::nullopt;
  std::optional<int64_t> t = report::LocalDayStart(text, day_after);
  if (!t) Fail(2, flag + ": not a date (YYYY-MM-DD): " + text);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Writes one self-contained HTML page of the rates kept in the store DBURI: the latest\n"
      "figures of every institution and charts of their history. Dates are local days (TZ).",
      kName};
  std::string since, until, out, dburi;
  app.add_option("--since", since, "first day shown (default: the first change)")
      ->option_text("YYYY-MM-DD");
  app.add_option("--until", until, "last day shown, included (default: now)")
      ->option_text("YYYY-MM-DD");
  app.add_option("--out", out, "write the page to FILE (replaced at once) instead of stdout")
      ->option_text("FILE");
  app.add_option("DBURI", dburi,
                 "the store, as the crawler's DBURI: a file path or a file: URI, with optional\n"
                 "?parameters; opened read-only")
      ->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    Fail(2, std::string(e.what()) + " (see --help)");
  }

  report::Window window;
  window.since = Day("--since", since, false);
  window.until = Day("--until", until, true);
  if (window.since && window.until && *window.since >= *window.until) {
    Fail(2, "--since " + since + " is after --until " + until);
  }

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  base::Result<report::History> h =
      report::Load(dburi, window, now, report::kOverviewColumns);
  if (!h.ok()) Fail(2, "cannot read the store " + dburi + ": " + h.status.message());
  const std::string page = report::RenderPage(h.value, now);

  if (out.empty()) {
    if (!WriteFd(STDOUT_FILENO, page)) Fail(1, std::string("writing the page: ") + std::strerror(errno));
    return 0;
  }
  if (std::optional<std::string> err = WriteAtomically(out, page)) Fail(1, *err);
  return 0;
}
