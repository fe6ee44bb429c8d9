#include "report/data.h"

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/time.h"
#include "report/chart.h"
#include "report/check.h"
#include "report/dates.h"
#include "report/html.h"
#include "report/pick.h"

namespace report {
namespace {

void CsvField(std::string* out, std::string_view text) {
  std::string v;
  // A spreadsheet runs a field that starts so as a formula.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos) {
    v.push_back('\'');
  }
  AppendValidUtf8(&v, text);
  if (v.find_first_of(",\"\r\n") == std::string::npos) {
    out->append(v);
    return;
  }
  // Quoting comes after the apostrophe, so that ends up inside the quotes: =A,"B" is written as
  // "'=A,""B""".
  out->push_back('"');
  for (char c : v) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

void Number(std::string* out, double v) {
  // Rows with figures that are not finite are left out before this.
  (void)base::AppendJSONNumber(out, v);
}

void JsonTime(std::string* out, const std::optional<int64_t>& t) {
  if (!t) {
    out->append("null");
    return;
  }
  out->push_back('"');
  out->append(IsoUTC(*t));
  out->push_back('"');
}

void OpenJson(std::string* out, const Window& window, const char* list) {
  out->append("{\"from\":");
  JsonTime(out, window.since);
  out->append(",\"until\":");
  JsonTime(out, window.until);
  out->append(",\"");
  out->append(list);
  out->append("\":[");
}

void JsonText(std::string* out, std::string_view text) {
  base::AppendJSONString(out, text, base::Escape::kLog);
}

}  // namespace

base::Result<int64_t> WriteData(std::string_view dburi, const Window& window, DataFormat format,
                                Sink* sink) {
  // Nothing reaches the sink before the first row is read: a store that
  // cannot be read gives no output at all.
  Writer w(sink);
  std::string* out = &w.text;
  bool first = true;
  if (format == DataFormat::kCsv) {
    out->append("time,institution,source,buy,sell,suspect\r\n");
  } else {
    OpenJson(out, window, "changes");
  }
  // Every change from the first is checked, so that the market is known
  // when the window opens; the series by name and reader, as on the page.
  MarketCheck check;
  std::map<std::pair<std::string, std::string>, size_t, std::less<>> keys;
  std::string why;
  const Window to_end{std::nullopt, window.until};
  base::Result<int64_t> done = ForEachChange(dburi, to_end, [&](const Row& r) {
    auto key = std::make_pair(std::string(r.name), std::string(r.parser));
    auto [it, added] = keys.emplace(std::move(key), keys.size());
    why = check.Check(it->second, r.parser == kReferenceParser, r.t, r.buy, r.sell);
    if (window.since && r.t < *window.since) return;
    if (format == DataFormat::kCsv) {
      out->append(IsoUTC(r.t));
      out->push_back(',');
      CsvField(out, r.name);
      out->push_back(',');
      CsvField(out, r.parser);
      out->push_back(',');
      Number(out, r.buy);
      out->push_back(',');
      Number(out, r.sell);
      out->push_back(',');
      CsvField(out, why);
      out->append("\r\n");
    } else {
      out->append(first ? "\n{\"time\":\"" : ",\n{\"time\":\"");
      out->append(IsoUTC(r.t));
      out->append("\",\"institution\":");
      base::AppendJSONString(out, r.name, base::Escape::kLog);
      out->append(",\"source\":");
      base::AppendJSONString(out, r.parser, base::Escape::kLog);
      out->append(",\"buy\":");
      Number(out, r.buy);
      out->append(",\"sell\":");
      Number(out, r.sell);
      out->append(",\"suspect\":");
      JsonText(out, why);
      out->push_back('}');
    }
    first = false;
    w.Spill();
  });
  if (!done.ok()) {
    out->clear();
    return done;
  }
  if (format == DataFormat::kJson) out->append(first ? "]}\n" : "\n]}\n");
  w.Finish();
  return done;
}

void WriteLatest(const History& h, const Window& window, DataFormat format,
                 const Freshness* freshness, int64_t now, Sink* sink) {
  Writer w(sink);
  std::string* out = &w.text;
  if (format == DataFormat::kCsv) {
    out->append("time,local_time,institution,source,buy,sell,spread,suspect,status\r\n");
  } else {
    OpenJson(out, window, "latest");
  }
  bool first = true;
  for (const Series& s : h.series) {
    const Point& p = s.latest;
    const double spread = std::round((p.sell - p.buy) * 1e6) / 1e6;
    const char* status = freshness ? StateName(StateOf(freshness->Find(s.parser), now)) : "unknown";
    const std::string utc = IsoUTC(p.t), local = FormatLocal(p.t, "%Y-%m-%d %H:%M:%S");
    if (format == DataFormat::kCsv) {
      for (std::string_view field : {std::string_view(utc), std::string_view(local),
                                     std::string_view(s.name), std::string_view(s.parser)}) {
        CsvField(out, field);
        out->push_back(',');
      }
      for (double v : {p.buy, p.sell, spread}) {
        Number(out, v);
        out->push_back(',');
      }
      CsvField(out, s.latest_why);
      out->push_back(',');
      out->append(status);
      out->append("\r\n");
    } else {
      out->append(first ? "\n{\"time\":\"" : ",\n{\"time\":\"");
      out->append(utc);
      out->append("\",\"local_time\":");
      JsonText(out, local);
      out->append(",\"institution\":");
      JsonText(out, s.name);
      out->append(",\"source\":");
      JsonText(out, s.parser);
      out->append(",\"buy\":");
      Number(out, p.buy);
      out->append(",\"sell\":");
      Number(out, p.sell);
      out->append(",\"spread\":");
      Number(out, spread);
      out->append(",\"suspect\":");
      JsonText(out, s.latest_why);
      out->append(",\"status\":");
      JsonText(out, status);
      out->push_back('}');
    }
    first = false;
    w.Spill();
  }
  if (format == DataFormat::kJson) out->append(first ? "]}\n" : "\n]}\n");
  w.Finish();
}

}  // namespace report
