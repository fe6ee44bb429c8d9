/*
 * Streams the changes of a window to a sink as CSV or JSON, without holding them all as rows.
 * WriteData keeps one text buffer inside a Writer: it puts the opening there, lets ForEachChange
 * append one record per row and spill after each, then closes the text and calls Finish. The small
 * helpers append single fields to that same buffer.
 */
#include "report/data.h"

#include "base/json.h"
#include "base/time.h"
#include "report/chart.h"
#include "report/html.h"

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

}  // namespace

base::Result<int64_t> WriteData(std::string_view dburi, const Window& window, DataFormat format,
                                Sink* sink) {
  // Nothing reaches the sink before the first row is read: a store that
  // cannot be read gives no output at all.
  Writer w(sink);
  std::string* out = &w.text;
  bool first = true;
  if (format == DataFormat::kCsv) {
    out->append("time,institution,source,buy,sell\r\n");
  } else {
    out->append("{\"from\":");
    JsonTime(out, window.since);
    out->append(",\"until\":");
    JsonTime(out, window.until);
    out->append(",\"changes\":[");
  }
  base::Result<int64_t> done = ForEachChange(dburi, window, [&](const Row& r) {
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
      out->append("\r\n");
    } else {
      // The separator goes before a record, since the last row is not known while reading. Only
      // the first has no comma.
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
      out->push_back('}');
    }
    first = false;
    // Called between records, so the buffer then holds whole ones.
    w.Spill();
  });
  if (!done.ok()) {
    // Drops the opening still waiting in the buffer; the early return also skips Finish.
    out->clear();
    return done;
  }
  // Without rows the list closes at once as [].
  if (format == DataFormat::kJson) out->append(first ? "]}\n" : "\n]}\n");
  w.Finish();
  return done;
}

}  // namespace report
