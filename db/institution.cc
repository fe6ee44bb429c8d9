// Institution rows: the names the readers reported, with their short codes.
#include "db/db.h"
#include "db/internal.h"

namespace db {
namespace {

const char kAddSQL[] =
    "INSERT INTO institutions (name, short_name, created) VALUES(?,?,?);";
const char kGetSQL[] =
    "SELECT i.id, i.name, i.short_name FROM institutions AS i WHERE i.name = ?";

}  // namespace

base::Result<int64_t> DB::ADDInstitution(std::string_view name) {
  Stmt st(*conn_);
  if (base::Status s = st.Prepare(kAddSQL); !s.ok()) return s;
  st.BindText(1, name);
  st.BindText(2, shortner(name));
  st.BindText(3, base::FormatTimestamp(base::Time::NowLocal()));
  if (base::Status s = st.Exec(); !s.ok()) return s;
  return static_cast<int64_t>(sqlite3_last_insert_rowid(st.conn()));
}

base::Result<Institution> DB::GETInstitution(std::string_view name) {
  Stmt st(*conn_);
  if (base::Status s = st.Prepare(kGetSQL); !s.ok()) {
    log_.Error("preparing stmt", {{"error", s}});
    return s;
  }
  st.BindText(1, name);

  Institution inst;
  base::Status s = st.First();
  if (s.ok()) s = st.Int(0, &inst.ID);
  if (s.ok()) s = st.Text(1, &inst.Name);
  if (s.ok()) s = st.Text(2, &inst.ShortName);
  if (!s.ok()) {
    log_.Error("getting institution", {{"error", s},
                                       {"short name", inst.ShortName},
                                       {"name", std::string(name)}});
    return s;
  }
  return inst;
}

}  // namespace db
