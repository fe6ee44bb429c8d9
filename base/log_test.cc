#include "base/log.h"

#include <regex>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// The sink keeps a pointer to this object, so a Capture must stay in place and outlive the loggers
// made from it.
struct Capture {
  std::vector<std::string> lines;
  Logger logger() {
    return Logger([this](std::string_view l) { lines.emplace_back(l); });
  }
};

// The line without its "time" member, which is checked on its own.
std::string Body(const std::string& line) {
  const std::regex time_re(R"re(^\{"time":"([^"]+)",)re");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, time_re)) << line;
  // The match took the opening brace along with the time member and its comma, so the brace is put
  // back before the rest.
  std::string body = "{";
  body.append(line, static_cast<size_t>(m.length(0)));
  return body;
}

TEST(Logger, MemberOrderAndValues) {
  Capture c;
  Logger log = c.logger();
  Logger derived = log.With({{"scrapper", "apap"}});
  History h{"a&b", 58.5, 59.1, "apap", Time::FromCivilUTC({2024, 2, 9, 14, 5, 7, 0})};
  derived.Info("parsed", {{"value", h}});
  // This line must lack the scrapper field: With returns a new logger and leaves its source as it
  // was.
  log.Error("could not get info", {{"error", Status::Error("boom <x>")}});
  log.Warn("skipping", {{"nombre", "n"}, {"compra", 0.0}, {"venta", 59.25}});
  log.Info("executed", {{"parser", "inf"}, {"errors", 2}});
  // A second With adds its field after the first one's. The line break in the value must come out
  // escaped, or the entry would span two lines.
  derived.With({{"extra", int64_t{7}}}).Info("x", {{"k", "v\n"}});
  ASSERT_EQ(c.lines.size(), 5u);
  const char* want[] = {
      R"({"level":"INFO","msg":"parsed","scrapper":"apap","value":{"name":"a&b","compra":58.5,"venta":59.1,"parser":"apap","parsed":"2024-02-09T14:05:07Z"}})",
      R"({"level":"ERROR","msg":"could not get info","error":"boom <x>"})",
      R"({"level":"WARN","msg":"skipping","nombre":"n","compra":0,"venta":59.25})",
      R"({"level":"INFO","msg":"executed","parser":"inf","errors":2})",
      R"({"level":"INFO","msg":"x","scrapper":"apap","extra":7,"k":"v\n"})",
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(c.lines[i].back(), '\n');
    EXPECT_EQ(Body(c.lines[i].substr(0, c.lines[i].size() - 1)), want[i]);
  }
}

// No address in a line keeps its user-info, wherever it stands; other
// texts with "://" or "@" stay as they are.
TEST(Logger, AddressesLoseTheirUserInfo) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"http://user:PagePass77@127.0.0.1:8080/apa/", "http://127.0.0.1:8080/apa/"},
      {"at https://PagePass77@host/x and nats://u:PagePass77@bus:4222",
       "at https://host/x and nats://bus:4222"},
      {"'http://u:p@w@[::1]:1?q=a@b'", "'http://[::1]:1?q=a@b'"},
      {"http://host/path@x mail@example.com", "http://host/path@x mail@example.com"},
      {"no address: at all", "no address: at all"},
      {"http://u:PagePass77@", "http://"},
  };
  for (const Case& k : cases) {
    Capture c;
    Logger log = c.logger().With({{"page", k.text}});
    log.Error(k.text, {{"url", k.text}, {"error", Status::Error(k.text)}});
    ASSERT_EQ(c.lines.size(), 1u);
    const std::string quoted = std::string("\"").append(k.want).append("\"");
    const std::string want = "{\"level\":\"ERROR\",\"msg\":" + quoted + ",\"page\":" + quoted +
                             ",\"url\":" + quoted + ",\"error\":" + quoted + "}";
    EXPECT_EQ(Body(c.lines[0].substr(0, c.lines[0].size() - 1)), want) << k.text;
  }
}

// A tapped logger's lines, and those of loggers derived from it, reach both
// the tap and the original destination unchanged; the untapped logger's
// lines reach the tap never.
TEST(Logger, TeeHandsTheSameLinesToTheTap) {
  Capture c;
  Logger log = c.logger();
  std::vector<std::string> tapped;
  Logger tee = log.With({{"run", 1}}).Tee([&](std::string_view l) { tapped.emplace_back(l); });
  tee.With({{"scrapper", "bcd"}}).Warn("w", {{"k", "v"}});
  tee.Info("i");
  log.Info("not tapped");
  // Both counts are fatal checks because the lines below are read by index.
  ASSERT_EQ(c.lines.size(), 3u);
  ASSERT_EQ(tapped.size(), 2u);
  EXPECT_EQ(tapped[0], c.lines[0]);
  EXPECT_EQ(tapped[1], c.lines[1]);
  EXPECT_EQ(Body(tapped[0].substr(0, tapped[0].size() - 1)),
            R"({"level":"WARN","msg":"w","run":1,"scrapper":"bcd","k":"v"})");
}

TEST(Logger, TimeIsLocalRFC3339) {
  setenv("TZ", "America/Santo_Domingo", 1);
  tzset();
  Capture c;
  c.logger().Info("m");
  const std::regex re(
      R"(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?-04:00","level")");
  EXPECT_TRUE(std::regex_search(c.lines[0], re)) << c.lines[0];
  // A whole second such as :10-04:00 may end in zero. The second pattern wants a decimal point
  // before that zero, so it finds just an untrimmed fraction.
  EXPECT_FALSE(std::regex_search(c.lines[0], std::regex(R"(0-04:00)")) &&
               std::regex_search(c.lines[0], std::regex(R"(\.\d*0-04:00)")))
      << "trailing zeros kept: " << c.lines[0];
  setenv("TZ", "UTC", 1);
  tzset();
  c.logger().Info("m");
  EXPECT_TRUE(std::regex_search(c.lines[1], std::regex(R"(:\d\d(\.\d{1,9})?Z","level")")))
      << c.lines[1];
}

TEST(Logger, UnencodableRecordStaysValidJSON) {
  Capture c;
  // The division gives +Inf, for which JSON has no number. The record is then replaced by an error
  // text in a string.
  History h{"n", 1.0 / 0.0, 1, "p", {}};
  c.logger().Info("parsed", {{"value", h}});
  EXPECT_NE(c.lines[0].find(R"("value":"!ERROR:json: unsupported value: +Inf")"),
            std::string::npos)
      << c.lines[0];
}

// What reaches the sink after each step, from the hold's start.
TEST(LineHold, HoldsReleasesAndDrops) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "hold", "release", "drop", or a message logged
    std::vector<std::string> written;
  } cases[] = {
      {"passes at first", {"a", "b"}, {"a", "b"}},
      {"released in order", {"a", "hold", "b", "c", "release", "d"}, {"a", "b", "c", "d"}},
      {"dropped with what follows", {"a", "hold", "b", "drop", "c", "release", "d"}, {"a"}},
      {"release without hold", {"release", "a"}, {"a"}},
      {"second hold is no reset", {"hold", "a", "hold", "b", "release"}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> written;
    LineHold hold([&](std::string_view line) { written.emplace_back(line); });
    // Deriving from the hold's logger also shows that With keeps the hold as destination.
    const Logger log = hold.logger().With({{"k", "v"}});
    for (const std::string& step : c.steps) {
      if (step == "hold") {
        hold.Hold();
      } else if (step == "release") {
        hold.Release();
      } else if (step == "drop") {
        hold.Drop();
      } else {
        log.Info(step);
      }
    }
    std::vector<std::string> msgs;
    for (const std::string& line : written) {
      ASSERT_EQ(line.back(), '\n') << "not one whole line: " << line;
      ASSERT_EQ(line.find('\n'), line.size() - 1) << "not one whole line: " << line;
      // Skips the seven characters that open the msg member and reads up to the next quote, which
      // works because the messages used here contain none.
      const size_t at = line.find("\"msg\":\"") + 7;
      msgs.push_back(line.substr(at, line.find('"', at) - at));
    }
    EXPECT_EQ(msgs, c.written);
  }
}

}  // namespace
}  // namespace base
