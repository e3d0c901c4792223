#include "schema/backing_table_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>

#include "common/text.h"
#include "rules/names.h"
#include "schema/config_table.h"
#include "schema/introspection.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

// What the stand-in of one backing table knows: whose rows it held.
struct GuardedTable {
  std::string table;
};

int refuse_connect(sqlite3* /*db*/, void* aux, int /*argc*/, const char* const* /*argv*/,
                   sqlite3_vtab** /*vtab*/, char** error) noexcept {
  const auto* guarded = static_cast<const GuardedTable*>(aux);
  try {
    const std::string message = backing_table_gone_message(guarded->table);
    *error = sqlite3_mprintf("%s", message.c_str());
  } catch (...) {
    // Out of memory: SQLite reports the code alone.
    *error = nullptr;
  }
  // Unlike its own "no such table", SQLite does not check here whether
  // its copy of the schema is stale: a connection that has read nothing
  // else since another one put the table back sees it again once it runs
  // any other statement on the database, or reconnects.
  return SQLITE_ERROR;
}

// Eponymous only (no xCreate): nobody can make a table of it, and since its
// constructor always refuses, none of the other methods is ever called.
constexpr sqlite3_module kStandIn = {
    .iVersion = 0,
    .xCreate = nullptr,
    .xConnect = refuse_connect,
};

}  // namespace

std::string backing_table_gone_message(std::string_view table) {
  const std::string backing = backing_table_name(table);
  return fmt::format(
      "{} cannot be read: the table {} is gone: restore it from a backup of the database (it "
      "held every row of {}, and nothing else holds them); keep it, and the tables _zstd_* and "
      "_*_zstd, out of what migration tools may drop",
      table, backing, table);
}

namespace {

Status guard_backing_table(sqlite3* db, std::string_view table) {
  auto guarded = std::make_unique<GuardedTable>(GuardedTable{std::string(table)});
  const std::string backing = backing_table_name(table);
  // SQLite owns the stand-in's state from here on, and frees it when the
  // module is replaced or dropped, when the connection closes, and when
  // registering fails.
  const int rc = sqlite3_create_module_v2(db, backing.c_str(), &kStandIn, guarded.release(),
                                          [](void* p) { delete static_cast<GuardedTable*>(p); });
  if (rc != SQLITE_OK) return sqlite_error(db, rc);
  return ok_status();
}

void release_backing_table(sqlite3* db, std::string_view table) {
  const std::string backing = backing_table_name(table);
  // A null module drops the one of that name, if there is one.
  sqlite3_create_module_v2(db, backing.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

void follow_configurations(sqlite3* db, std::string_view table) {
  auto names = config_names(db);
  if (!names.ok()) return;
  const bool configured = std::any_of(names->begin(), names->end(), [&](const ConfigNames& n) {
    return n.table && equal_ignoring_ascii_case(*n.table, table);
  });
  if (configured) {
    (void)guard_backing_table(db, table);
  } else {
    release_backing_table(db, table);
  }
}

Status guard_backing_tables(sqlite3* db) {
  if (!main_database_exists(db)) return ok_status();
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<ConfigNames> names, config_names(db));
  std::set<std::string> tables;
  for (const ConfigNames& n : names) {
    if (n.table) tables.insert(*n.table);
  }
  for (const std::string& table : tables) ROWPACK_RETURN_IF_ERROR(guard_backing_table(db, table));
  return ok_status();
}

}  // namespace rowpack
