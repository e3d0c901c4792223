#include "dictionaries/dict_schema.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "common/text.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

// Client data of a connection, freed by SQLite when the connection closes.
constexpr const char* kViewTagCacheName = "rowpack view tags";

// Where each view tag was found, valid while the connection's databases are
// the same files at the same data versions. A view holding a tag can only
// appear or go with a commit (which changes the data version) or with an
// ATTACH or DETACH (which changes the list).
struct ViewTagCache {
  std::vector<DatabaseSnapshot> databases;
  std::map<std::string, std::vector<std::string>, std::less<>> schemas_by_tag;
};

void delete_view_tag_cache(void* p) {
  std::unique_ptr<ViewTagCache>(static_cast<ViewTagCache*>(p));
}

Result<bool> schema_has_view_tag(sqlite3* db, const std::string& schema, std::string_view tag) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(db, fmt::format("select 1 from {}.sqlite_schema where type = "
                                         "'view' and instr(sql, ?) > 0 limit 1",
                                         quote_identifier(schema))));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, tag));
  return stmt.step();
}

Result<std::vector<std::string>> find_view_tag(sqlite3* db,
                                               const std::vector<DatabaseSnapshot>& databases,
                                               std::string_view tag) {
  std::vector<std::string> found;
  for (const DatabaseSnapshot& d : databases) {
    auto has = schema_has_view_tag(db, d.name, tag);
    if (!has.ok()) {
      return std::move(has).error().context(
          fmt::format("looking for the views of database {}", d.name));
    }
    if (*has) found.push_back(d.name);
  }
  return found;
}

}  // namespace

DatabaseState observe_database(sqlite3* db, const std::string& schema) {
  DatabaseState state;
  sqlite3_file* file = nullptr;
  unsigned int version = 0;
  if (sqlite3_file_control(db, schema.c_str(), SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      sqlite3_file_control(db, schema.c_str(), SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) {
    return state;
  }
  const char* filename = sqlite3_db_filename(db, schema.c_str());
  state.stamp = DatabaseStamp{file, filename != nullptr ? filename : "", version};
  state.in_transaction = sqlite3_txn_state(db, schema.c_str()) > SQLITE_TXN_NONE;
  return state;
}

std::vector<DatabaseSnapshot> observe_databases(sqlite3* db) {
  std::vector<DatabaseSnapshot> out;
  for (int i = 0;; ++i) {
    const char* name = sqlite3_db_name(db, i);
    if (name == nullptr) break;
    DatabaseSnapshot entry{name, std::nullopt};
    entry.stamp = observe_database(db, entry.name).stamp;
    out.push_back(std::move(entry));
  }
  return out;
}

bool databases_unchanged(sqlite3* db, const std::vector<DatabaseSnapshot>& seen) {
  for (size_t i = 0;; ++i) {
    const char* name = sqlite3_db_name(db, static_cast<int>(i));
    if (name == nullptr) return i == seen.size();
    if (i >= seen.size() || seen[i].name != name) return false;
    sqlite3_file* file = nullptr;
    unsigned int version = 0;
    const bool observed =
        sqlite3_file_control(db, name, SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
        sqlite3_file_control(db, name, SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK;
    const std::optional<DatabaseStamp>& stamp = seen[i].stamp;
    if (observed != stamp.has_value()) return false;
    if (!observed) continue;
    const char* filename = sqlite3_db_filename(db, name);
    if (stamp->file != file || stamp->data_version != version ||
        stamp->filename != std::string_view(filename != nullptr ? filename : "")) {
      return false;
    }
  }
}

bool has_dict_table(sqlite3* db, const char* schema) {
  if (sqlite3_api->table_column_metadata != nullptr) {
    return sqlite3_table_column_metadata(db, schema, "_zstd_dicts", nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // A host that leaves the entry out: ask the schema table instead.
  auto stmt = Statement::prepare(
      db, fmt::format("select 1 from {}.sqlite_schema where type = 'table' and name = "
                      "'_zstd_dicts'",
                      quote_identifier(schema)));
  if (!stmt.ok()) return false;
  auto row = stmt->step();
  return row.ok() && *row;
}

std::optional<std::string> default_dict_schema(sqlite3* db) {
  // Index 0 is main and 1 temp; an unqualified name looks in temp first.
  for (int i = 0;; ++i) {
    const int index = i < 2 ? 1 - i : i;
    const char* name = sqlite3_db_name(db, index);
    if (name == nullptr) break;
    if (has_dict_table(db, name)) return std::string(name);
  }
  return std::nullopt;
}

Result<std::vector<std::string>> schemas_with_view_tag(sqlite3* db, std::string_view tag) {
  std::vector<DatabaseSnapshot> databases = observe_databases(db);
  auto* cache = static_cast<ViewTagCache*>(sqlite3_get_clientdata(db, kViewTagCacheName));
  if (cache == nullptr) {
    auto fresh = std::make_unique<ViewTagCache>();
    cache = fresh.get();
    // SQLite owns it from here on, and frees it itself when it cannot keep it.
    if (sqlite3_set_clientdata(db, kViewTagCacheName, fresh.release(), delete_view_tag_cache) !=
        SQLITE_OK) {
      return find_view_tag(db, databases, tag);
    }
  }
  if (cache->databases == databases) {
    auto known = cache->schemas_by_tag.find(tag);
    if (known != cache->schemas_by_tag.end()) return known->second;
  }
  ROWPACK_ASSIGN_OR_RETURN(std::vector<std::string> found, find_view_tag(db, databases, tag));
  // The search itself may open a database (temp) or start the transaction
  // that notices another connection's commit; what it found is kept only
  // when the databases still look as they did before it.
  std::vector<DatabaseSnapshot> after = observe_databases(db);
  if (cache->databases != after) {
    cache->schemas_by_tag.clear();
    cache->databases = std::move(after);
  }
  if (cache->databases == databases) cache->schemas_by_tag.emplace(std::string(tag), found);
  return found;
}

}  // namespace rowpack
