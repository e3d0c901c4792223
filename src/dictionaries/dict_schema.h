// Which database of a connection a dictionary id belongs to, and how to tell
// that a database is still the one a cached dictionary was read from.
//
// A dictionary id means something only inside one database: ATTACH gives a
// connection several _zstd_dicts, the backup API can put another database's
// content under a live connection, and a rolled-back transaction can take
// back an id that is then saved anew with other bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sqlite/api.h"

namespace rowpack {

// What a schema of a connection is at one moment: its file (the address of
// SQLite's file object and the file name; "" for in-memory databases) and
// its data version, which SQLite changes with every commit of any
// connection and whenever another database is restored into it. It does not
// change on ROLLBACK, nor for changes inside a transaction that is still open.
struct DatabaseStamp {
  const void* file = nullptr;
  std::string filename;
  uint32_t data_version = 0;
  bool operator==(const DatabaseStamp&) const = default;
};

struct DatabaseState {
  // Nothing when SQLite cannot say (no such schema, or a temp database that
  // has not been opened yet).
  std::optional<DatabaseStamp> stamp;
  // The connection holds a transaction on the schema, so the data version is
  // current. Without one, commits of other connections are noticed only when
  // the next transaction starts.
  bool in_transaction = false;
};

DatabaseState observe_database(sqlite3* db, const std::string& schema);

// One database of a connection as observe_database saw it.
struct DatabaseSnapshot {
  std::string name;
  std::optional<DatabaseStamp> stamp;
  bool operator==(const DatabaseSnapshot&) const = default;
};

// Every database of the connection, in `pragma database_list` order.
std::vector<DatabaseSnapshot> observe_databases(sqlite3* db);

// Whether the connection's databases are still exactly `seen` (the same
// names, files and data versions). It allocates nothing, so that it can run
// once per statement.
bool databases_unchanged(sqlite3* db, const std::vector<DatabaseSnapshot>& seen);

bool has_dict_table(sqlite3* db, const char* schema);

// The schema that an unqualified _zstd_dicts names, in SQLite's own order:
// temp, main, then the attached databases in `pragma database_list` order.
// Nothing when no schema has the table.
std::optional<std::string> default_dict_schema(sqlite3* db);

// The schemas whose sqlite_schema holds a view whose SQL contains `tag`, in
// `pragma database_list` order. Remembered per connection until a database
// is attached, detached, written or replaced.
Result<std::vector<std::string>> schemas_with_view_tag(sqlite3* db, std::string_view tag);

}  // namespace rowpack
