// The run's structured logger: one JSON object per line, written out whole
// in one write at the moment of the call.
//
// Members come in the order "time" (local time, RFC 3339), "level", "msg",
// the fields the logger was derived with, then the fields of the call.
// No address in a text or an error keeps its user-info (a page's or the
// bus's password stays out of every line).
#ifndef BASE_LOG_H_
#define BASE_LOG_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/history.h"
#include "base/status.h"

namespace base {

// One key/value pair of a log line. Texts become JSON strings, integers and
// floats JSON numbers, errors their message, records their JSON form.
struct Field {
  using Value = std::variant<std::string, int64_t, double, Status, History>;

  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Field(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  Field(std::string k, int64_t v) : key(std::move(k)), value(v) {}
  Field(std::string k, double v) : key(std::move(k)), value(v) {}
  Field(std::string k, Status v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, History v) : key(std::move(k)), value(std::move(v)) {}

  std::string key;
  Value value;
};

class Logger {
 public:
  // Receives each finished line, line break included.
  using Sink = std::function<void(std::string_view line)>;

  Logger();  // standard output
  explicit Logger(Sink sink);

  // A logger whose lines carry `fields` before those of each call.
  Logger With(std::initializer_list<Field> fields) const;

  // A logger whose lines go where this one's go and then, whole, to `tap`
  // as well; loggers derived from it keep the tap. The lines themselves
  // are unchanged.
  Logger Tee(Sink tap) const;

  // Where this logger's lines go.
  const Sink& sink() const { return *sink_; }

  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const;

 private:
  void Write(const char* level, std::string_view msg,
             std::initializer_list<Field> fields) const;

  std::shared_ptr<const Sink> sink_;
  std::string prefix_;  // the derived fields, already encoded: ,"k":v...
};

// A sink that can hold lines back. It starts passing every line straight
// to `out`. After Hold, lines are kept in order; Release writes them and
// passes later lines again; Drop discards them and every later line.
// Thread-safe.
class LineHold {
 public:
  explicit LineHold(Logger::Sink out);

  // A logger writing through this hold.
  Logger logger();
  // A logger writing straight to `out`, past the hold.
  Logger direct() const { return Logger(out_); }

  void Hold();
  void Release();
  void Drop();

 private:
  enum class Mode { kPass, kHold, kDropped };
  void Line(std::string_view line);

  const Logger::Sink out_;
  std::mutex mu_;
  Mode mode_ = Mode::kPass;
  std::vector<std::string> held_;
};

// Writes all of `data` to `fd` (a standard stream), retrying on interrupts
// and short writes; what cannot be written is lost, with nobody to tell.
void WriteOut(int fd, std::string_view data);

}  // namespace base

#endif  // BASE_LOG_H_
