#include "metrics/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace metrics {
namespace {

constexpr char kLastSuccess[] = "rate_crawler_last_success_timestamp_seconds";
constexpr char kFailuresInARow[] = "rate_crawler_consecutive_failures";

// Reads the value of the sample `name` in an exposition text into `value`;
// false when there is no such sample or its value is not a number.
bool Sample(std::string_view text, std::string_view name, double* value) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.substr(0, name.size()) != name) continue;
    if (line.size() == name.size() || (line[name.size()] != '{' && line[name.size()] != ' ')) {
      continue;  // a longer name that starts the same
    }
    const size_t blank = line.rfind(' ');
    if (blank == std::string_view::npos) return false;
    std::string_view v = line.substr(blank + 1);
    double d = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec != std::errc() || end != v.data() + v.size()) return false;
    *value = d;
    return true;
  }
  return false;
}

std::string Number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

void Gauge(std::string* out, const char* name, const char* help,
           const std::string& task, const std::string& value) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += " gauge\n";
  *out += name;
  *out += "{task=\"" + task + "\"} " + value + "\n";
}

base::Status Errno(const std::string& what) {
  return base::Status::Error(what + ": " + std::strerror(errno));
}

}  // namespace

double Now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string FilePath(std::string_view dir, std::string_view task) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  return p + "rate_crawler_" + std::string(task) + ".prom";
}

std::string Render(const Run& run, std::string_view previous) {
  double last_success = 0;
  double in_a_row = 0;
  (void)Sample(previous, kLastSuccess, &last_success);  // absent: never
  (void)Sample(previous, kFailuresInARow, &in_a_row);
  if (run.status == 0) {
    last_success = run.end;
    in_a_row = 0;
  } else {
    in_a_row += 1;
  }
  const Counts& c = run.counts;
  const std::string& t = run.task;
  const auto n = [](int64_t v) { return std::to_string(v); };
  std::string out;
  Gauge(&out, "rate_crawler_last_run_timestamp_seconds",
        "When the last run ended (Unix time).", t, Number(run.end));
  Gauge(&out, kLastSuccess,
        "When the last successful run ended (Unix time; 0: never).", t,
        Number(last_success));
  Gauge(&out, "rate_crawler_run_duration_seconds",
        "How long the last run took.", t, Number(run.end - run.start));
  Gauge(&out, "rate_crawler_exit_status",
        "Exit status of the last run: 0 success, 1 failed, 2 aborted.", t,
        std::to_string(run.status));
  Gauge(&out, kFailuresInARow,
        "Runs that failed since the last success.", t,
        std::to_string(static_cast<int64_t>(in_a_row)));
  Gauge(&out, "rate_crawler_failed_attempts",
        "Reader attempts of the last run that failed.", t, n(c.failed_attempts));
  Gauge(&out, "rate_crawler_records_read",
        "Records the last run read from its page.", t, n(c.records_read));
  Gauge(&out, "rate_crawler_changes_stored",
        "History rows the last run stored.", t, n(c.changes_stored));
  Gauge(&out, "rate_crawler_messages_published",
        "Change messages the last run published.", t, n(c.messages_published));
  Gauge(&out, "rate_crawler_bus_failures",
        "Bus connections or publishes of the last run that failed.", t,
        n(c.bus_failures));
  return out;
}

base::Status Write(std::string_view dir, const Run& run) {
  const std::string path = FilePath(dir, run.task);

  std::string previous;
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[4096];
    ssize_t n;
    // The file is small; a longer one is not ours, and its head will do.
    while (previous.size() < (1 << 16) && (n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      previous.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  const std::string text = Render(run, previous);

  // Not ending in ".prom", so that the exporter never reads it half made.
  std::string tmp = std::string(dir) + "/.rate_crawler_" + run.task + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Errno("metrics: creating a file in " + std::string(dir));
  base::Status err;
  std::string_view rest = text;
  while (err.ok() && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Errno("metrics: writing " + tmp);
    } else {
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (err.ok() && ::fchmod(fd, 0644) != 0) err = Errno("metrics: " + tmp);
  if (::close(fd) != 0 && err.ok()) err = Errno("metrics: writing " + tmp);
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Errno("metrics: renaming to " + path);
  }
  if (!err.ok()) ::unlink(tmp.c_str());
  return err;
}

}  // namespace metrics
