#include "base/log.h"

#include "base/file.h"

#include <cerrno>
#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace base {
namespace {

void AppendField(std::string* out, const Field& f) {
  out->push_back(',');
  AppendJSONString(out, f.key, Escape::kLog);
  out->push_back(':');
  std::visit(
      [out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, WithoutUserInfo(v), Escape::kLog);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          *out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          if (Status st = AppendJSONNumber(out, v); !st.ok()) {
            AppendJSONString(out, "!ERROR:" + st.message(), Escape::kLog);
          }
        } else if constexpr (std::is_same_v<T, Status>) {
          AppendJSONString(out, WithoutUserInfo(v.message()), Escape::kLog);
        } else {
          if (Status st = AppendHistoryJSON(out, v, Escape::kLog); !st.ok()) {
            AppendJSONString(out, "!ERROR:" + st.message(), Escape::kLog);
          }
        }
      },
      f.value);
}

}  // namespace

// A failed write is dropped, since the log has nowhere else to report it.
void WriteOut(int fd, std::string_view data) { (void)WriteAll(fd, data); }

Logger::Logger()
    : Logger([](std::string_view line) { WriteOut(STDOUT_FILENO, line); }) {}

Logger::Logger(Sink sink)
    : sink_(std::make_shared<const Sink>(std::move(sink))) {}

Logger Logger::With(std::initializer_list<Field> fields) const {
  Logger l = *this;
  // Fields are encoded once, here, and a repeated key is added again, not replaced.
  for (const Field& f : fields) AppendField(&l.prefix_, f);
  return l;
}

Logger Logger::Tee(Sink tap) const {
  Logger l = *this;
  // The new sink owns a share of the old one, so it works on after the original logger is gone.
  // The old sink gets the line before the tap does.
  l.sink_ = std::make_shared<const Sink>(
      [out = sink_, tap = std::move(tap)](std::string_view line) {
        (*out)(line);
        tap(line);
      });
  return l;
}

void Logger::Info(std::string_view msg, std::initializer_list<Field> f) const {
  Write("INFO", msg, f);
}
void Logger::Warn(std::string_view msg, std::initializer_list<Field> f) const {
  Write("WARN", msg, f);
}
void Logger::Error(std::string_view msg, std::initializer_list<Field> f) const {
  Write("ERROR", msg, f);
}

void Logger::Write(const char* level, std::string_view msg,
                   std::initializer_list<Field> fields) const {
  std::string line = "{\"time\":";
  Result<std::string> now = FormatRFC3339(Time::NowLocal());
  AppendJSONString(&line, now.value, Escape::kLog);
  line += ",\"level\":\"";
  line += level;
  line += "\",\"msg\":";
  AppendJSONString(&line, WithoutUserInfo(msg), Escape::kLog);
  line += prefix_;
  for (const Field& f : fields) AppendField(&line, f);
  line += "}\n";
  (*sink_)(line);
}

LineHold::LineHold(Logger::Sink out) : out_(std::move(out)) {}

// The logger and its copies point back to this object, which must outlive them.
Logger LineHold::logger() {
  return Logger([this](std::string_view line) { Line(line); });
}

void LineHold::Line(std::string_view line) {
  // out_ runs under the lock, which keeps lines in order; it must not log back into this object,
  // or it would deadlock.
  std::lock_guard<std::mutex> lock(mu_);
  switch (mode_) {
    case Mode::kPass: out_(line); break;
    case Mode::kHold: held_.emplace_back(line); break;
    case Mode::kDropped: break;
  }
}

void LineHold::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  // After Drop this does nothing, so a dropped hold stays dropped.
  if (mode_ == Mode::kPass) mode_ = Mode::kHold;
}

void LineHold::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (mode_ != Mode::kHold) return;
  // The lock is held throughout, so no new line can get ahead of the held ones.
  for (const std::string& line : held_) out_(line);
  held_.clear();
  mode_ = Mode::kPass;
}

// Final: neither Hold nor Release leaves this mode.
void LineHold::Drop() {
  std::lock_guard<std::mutex> lock(mu_);
  held_.clear();
  mode_ = Mode::kDropped;
}

}  // namespace base
