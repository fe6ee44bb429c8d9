// Reading the rate history for the report: the store opened read-only,
// every row streamed once and thinned on the fly.
#ifndef REPORT_STORE_H_
#define REPORT_STORE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "report/thin.h"

namespace report {

struct Window {
  std::optional<int64_t> since;  // Unix seconds; unset: the first change
  std::optional<int64_t> until;  // exclusive; unset: now (or the last change)
};

// One institution as one reader reports it: the store compares and keeps
// figures per reader and name, and so does the report.
struct Series {
  std::string name;
  std::string parser;
  // The figures in force when the window opens (the last change before it).
  std::optional<Point> before;
  Point latest;         // the last change before the window's end
  int64_t changes = 0;  // sane changes inside the window
  Thinned thinned;      // those changes, in the pixel columns of the scale that hold any
  // Why `latest` is suspect (see report/check.h), or empty.
  std::string latest_why;
  // The suspect changes inside the window, in order (the first kKeptSuspects
  // of them), and how many there are. They are in neither `before`,
  // `changes` nor `thinned`.
  struct Suspect {
    Point p;
    std::string why;
  };
  std::vector<Suspect> suspects;
  int64_t suspect_count = 0;

  Series(std::string n, std::string p, const Scale& scale)
      : name(std::move(n)), parser(std::move(p)), thinned(scale) {}
};

inline constexpr size_t kKeptSuspects = 200;

struct History {
  Scale scale;
  std::vector<Series> series;  // ordered by name, then parser
  // Rows left out: a time not in the store's form, a figure that is not a
  // finite number, or an institution id with no institution.
  int64_t unreadable = 0;
};

// Opens the store named by `dburi` (the crawler's forms: a file path or a
// "file:" URI, with the same "?" parameters) read-only, and reads it in one
// snapshot, so crawls writing meanwhile (in WAL mode) neither block it nor
// show half. A "_pragma" that would write fails the reading. `now` ends a window
// without `until`; `width` is the number of columns to thin to.
//
// Every change is checked (report/check.h) against the market of its
// moment, in the order the changes were stored; a suspect one is kept
// apart.
//
// Fails, with a one-line reason, when the store cannot be opened or read or
// lacks the histories and institutions tables. Never writes to the store.
base::Result<History> Load(std::string_view dburi, const Window& window, int64_t now,
                           int width);

// One stored change, as the store holds it.
struct Row {
  int64_t id = 0;
  int64_t t = 0;  // Unix seconds
  std::string_view name, parser;
  double buy = 0, sell = 0;
};

// Calls `each` for every readable stored change inside the window (from
// `since`, if set, to before `until`, if set), in the order of the history:
// by time, then by row id. Opens the store as Load does, in one snapshot;
// the texts of a Row last for the call only. Gives the number of rows left
// out as Load leaves them out (see History::unreadable), or the reason
// it could not read the store.
base::Result<int64_t> ForEachChange(std::string_view dburi, const Window& window,
                                    const std::function<void(const Row&)>& each);

}  // namespace report

#endif  // REPORT_STORE_H_
