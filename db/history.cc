// History rows: the latest one of a reader and institution, and a new one.
#include "base/json.h"
#include "db/db.h"
#include "db/internal.h"

namespace db {
namespace {

// Reads back and appends the rows that Inspect compares new figures with. GetLatest takes the
// columns by position, so the SELECT list must keep its order. Times are stored in whole seconds,
// so two rows can tie on parsed; the higher id then wins.
const char kLatestSQL[] =
    "SELECT i.name, h.parser, h.compra, h.venta, h.parsed FROM histories AS h "
    "JOIN institutions as i ON h.name_id = i.id WHERE h.parser = ? AND "
    "i.name = ? ORDER BY h.parsed DESC, h.id DESC LIMIT 1;";
const char kAddSQL[] =
    "INSERT INTO histories (name_id, compra, venta, parser, parsed) "
    "VALUES(?,?,?,?,?);";

}  // namespace

// Finding no row is logged as an ERROR too, but the status goes back unchanged, because Inspect
// tells a first sighting by its kind, kNoRows.
base::Result<base::History> DB::GetLatest(std::string_view parser,
                                          std::string_view name) {
  Stmt st(*conn_);
  if (base::Status s = st.Prepare(kLatestSQL); !s.ok()) {
    log_.Error("preparing stmtt", {{"error", s}});
    return s;
  }
  st.BindText(1, parser);
  st.BindText(2, name);

  base::History h;
  std::string parsed;
  base::Status s = st.First();
  // The first failure stays in s and skips the remaining reads.
  if (s.ok()) s = st.Text(0, &h.Name);
  if (s.ok()) s = st.Text(1, &h.Parser);
  if (s.ok()) s = st.Real(2, &h.Compra);
  if (s.ok()) s = st.Real(3, &h.Venta);
  if (s.ok()) s = st.Text(4, &parsed);
  if (!s.ok()) {
    log_.Error("getting latest", {{"error", s},
                                  {"parser", std::string(parser)},
                                  {"name", std::string(name)}});
    return s;
  }
  base::Result<base::Time> t = base::ParseTimestamp(parsed);
  if (!t.ok()) return t.status;
  h.Parsed = t.value;
  return h;
}

base::Status DB::AddNew(const base::History& row, int64_t id) {
  Stmt st(*conn_);
  if (base::Status s = st.Prepare(kAddSQL); !s.ok()) return s;
  st.BindInt(1, id);
  st.BindReal(2, row.Compra);
  st.BindReal(3, row.Venta);
  st.BindText(4, row.Parser);
  // Drops fractions: 14:05:07.1234567 is stored as "2024-02-09 14:05:07".
  st.BindText(5, base::FormatTimestamp(row.Parsed));
  return st.Exec();
}

}  // namespace db
