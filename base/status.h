// Error values shared by every module of the crawler.
//
// A Status is either ok or carries a message text (what log lines show) and a
// kind, which callers test only where they must recognise a condition.
#ifndef BASE_STATUS_H_
#define BASE_STATUS_H_

#include <errno.h>

#include <string>
#include <string_view>
#include <utility>

namespace base {

// [[nodiscard]]: a dropped status is a bug unless the caller says why (a
// cast to void with a comment).
class [[nodiscard]] Status {
 public:
  enum class Kind {
    kOk = 0,
    kError,    // any failure nobody needs to tell apart
    kNoRows,   // a single-row query found no row
    kTimeout,  // an operation ran out of its time
    kClosed,   // the peer (driver, browser, page) went away
    // The run cannot go on and the reason is already logged (no page could
    // be made). Whoever receives it passes it up at once, without retrying
    // or logging; the run then ends with exit status 1 and no further line.
    kFatal,
    // The run cannot go on (the store cannot be opened or set up, the bus
    // address is empty). Whoever receives it stops at once and passes it
    // up without retrying or logging; the run then ends with exit status 2,
    // the message and a line break on standard error and no further line.
    kAbort,
  };

  Status() = default;  // ok
  static Status Error(std::string message, Kind kind = Kind::kError) {
    return Status(kind == Kind::kOk ? Kind::kError : kind, std::move(message));
  }
  static Status NoRows() {
    return Status(Kind::kNoRows, "sql: no rows in result set");
  }

  bool ok() const { return kind_ == Kind::kOk; }
  Kind kind() const { return kind_; }
  bool Is(Kind k) const { return kind_ == k; }
  const std::string& message() const { return message_; }

 private:
  Status(Kind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::kOk;
  std::string message_;
};

// A value returned beside its error. On failure the value is the empty one
// of its type (empty text, empty list, zero), so callers that choose to
// ignore an error can go on with it.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Status status;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Status s) : status(std::move(s)) {}  // NOLINT
  Result(T v, Status s) : value(std::move(v)), status(std::move(s)) {}

  bool ok() const { return status.ok(); }
};

// The error "`what`: <the text of errno `err`>", kind kError.
Status ErrnoError(std::string_view what, int err = errno);

}  // namespace base

#endif  // BASE_STATUS_H_
