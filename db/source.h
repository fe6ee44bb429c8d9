// The data source text that names the store (DBURI): reading it, and
// opening a connection as it says. Shared by the store and by tools that
// read the same database.
//
// The forms: a file path, or a "file:" URI, optionally followed by "?" and
// URL query parameters. The parameters taken here are "vfs", "_pragma"
// (each value run as "pragma <value>" on every new connection),
// "_time_format" (only "sqlite") and "_txlock" (how transactions start).
#ifndef DB_SOURCE_H_
#define DB_SOURCE_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

struct sqlite3;

namespace db {

struct Source {
  std::string name;  // what the engine opens: a file name or a "file:" URI
  std::string vfs;   // empty: the engine's default
  std::vector<std::string> pragmas;  // run as "pragma " + each, in order
  std::string begin = "BEGIN DEFERRED";  // starts a transaction
  // The database file, when the text names one that the engine would make
  // if missing: a plain path, or a "file:" URI whose mode allows creating
  // (none, or "rwc"). Empty otherwise (no name, ":memory:", a read-only or
  // in-memory URI).
  std::string file;
  // What is odd but not refused, one line each, for the operator: an empty
  // text (the engine then opens a temporary database, dropped at the end of
  // the run) and every parameter nobody reads.
  std::vector<std::string> warnings;
};

// URL query parameters: '&' separated, '+' a blank, %XX escapes. Fails on
// a bad escape or a ';' (the whole query is still read, the values kept).
using QueryParams = std::map<std::string, std::vector<std::string>>;
base::Status ParseQuery(std::string_view query, QueryParams* out);

// Reads the data source text. Everything that can be refused without
// touching the database is refused here, with the message the store's
// abort carries after "pinging database: ". A parameter is read when it is
// one of the four above, or, in a "file:" URI, one the engine reads.
base::Result<Source> ParseSource(std::string_view dburi);

// Opens one connection as `source` says, with the engine's open `flags`
// (SQLITE_OPEN_URI is always added): extended result codes on, then the
// pragmas. With SQLITE_OPEN_CREATE a missing `source.file` is first made
// readable by its owner and group only (0640, less the umask), so the
// history is not open to every local user; an existing file keeps its
// mode. The engine gives its journal and WAL files the same mode. Every pragma is checked before the first runs, so a bad one
// later in the list leaves the file as it was. On failure nothing is left
// open. The caller owns the connection (sqlite3_close_v2).
base::Result<sqlite3*> OpenConnection(const Source& source, int flags);

// Opens the database named by `dburi` for reading only: never created,
// never written. The pragmas still run, so a pragma that writes fails here.
base::Result<sqlite3*> OpenReadOnly(std::string_view dburi);

}  // namespace db

#endif  // DB_SOURCE_H_
