#include "sqlite/changes_sink.h"

#include <fmt/format.h>

#include <new>

#include "common/text.h"

namespace rowpack {

namespace {

// A table of one column that holds no row and takes any write.
int sink_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) noexcept {
  int rc = sqlite3_declare_vtab(db, "create table x(n)");
  if (rc != SQLITE_OK) return rc;
  sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
  auto* table = new (std::nothrow) sqlite3_vtab{};
  if (table == nullptr) return SQLITE_NOMEM;
  *out = table;
  return SQLITE_OK;
}

int sink_disconnect(sqlite3_vtab* table) noexcept {
  delete table;
  return SQLITE_OK;
}

int sink_best_index(sqlite3_vtab*, sqlite3_index_info* info) noexcept {
  info->estimatedCost = 1;
  info->estimatedRows = 0;
  return SQLITE_OK;
}

int sink_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) noexcept {
  auto* cursor = new (std::nothrow) sqlite3_vtab_cursor{};
  if (cursor == nullptr) return SQLITE_NOMEM;
  *out = cursor;
  return SQLITE_OK;
}

int sink_close(sqlite3_vtab_cursor* cursor) noexcept {
  delete cursor;
  return SQLITE_OK;
}

int sink_filter(sqlite3_vtab_cursor*, int, const char*, int, sqlite3_value**) noexcept {
  return SQLITE_OK;
}
int sink_next(sqlite3_vtab_cursor*) noexcept { return SQLITE_OK; }
int sink_eof(sqlite3_vtab_cursor*) noexcept { return 1; }
int sink_column(sqlite3_vtab_cursor*, sqlite3_context*, int) noexcept { return SQLITE_OK; }
int sink_rowid(sqlite3_vtab_cursor*, sqlite3_int64* rowid) noexcept {
  *rowid = 0;
  return SQLITE_OK;
}

int sink_update(sqlite3_vtab*, int, sqlite3_value**, sqlite3_int64* rowid) noexcept {
  *rowid = 0;
  return SQLITE_OK;
}

const sqlite3_module kSinkModule = {
    0,             // iVersion
    sink_connect,  // xCreate
    sink_connect,  // xConnect
    sink_best_index,
    sink_disconnect,
    sink_disconnect,  // xDestroy
    sink_open,
    sink_close,
    sink_filter,
    sink_next,
    sink_eof,
    sink_column,
    sink_rowid,
    sink_update,
    nullptr,  // xBegin
    nullptr,  // xSync
    nullptr,  // xCommit
    nullptr,  // xRollback
    nullptr,  // xFindFunction
    nullptr,  // xRename
    nullptr,  // xSavepoint
    nullptr,  // xRelease
    nullptr,  // xRollbackTo
    nullptr,  // xShadowName
    nullptr,  // xIntegrity
};

}  // namespace

Status register_changes_sink(sqlite3* db) {
  const std::string name(kChangesSinkTable);
  const int rc = sqlite3_create_module_v2(db, name.c_str(), &kSinkModule, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db, rc);
  return ok_status();
}

Status ChangesSink::make_table(sqlite3* db) {
  if (!table_.empty()) return ok_status();
  ROWPACK_ASSIGN_OR_RETURN(
      Statement taken,
      Statement::prepare(db,
                         "select instr(lower(sql), lower('using ' || ?2)) > 0 from "
                         "temp.sqlite_master where name = ?1 collate nocase"));
  ROWPACK_RETURN_IF_ERROR(taken.bind_text(2, kChangesSinkTable));
  // A handful of tries: a name is taken only by an application's table.
  constexpr int kNames = 16;
  for (int n = 1; n <= kNames; ++n) {
    const std::string name =
        n == 1 ? std::string(kChangesSinkTable) : fmt::format("{}_{}", kChangesSinkTable, n);
    ROWPACK_RETURN_IF_ERROR(taken.bind_text(1, name));
    ROWPACK_ASSIGN_OR_RETURN(const bool row, taken.step());
    bool ours = false;
    if (row) {
      // Made by an earlier load of rowpack into this connection.
      ROWPACK_ASSIGN_OR_RETURN(const int64_t sink, taken.column_int64(0));
      ours = sink != 0;
    }
    taken.reset();
    if (row && !ours) continue;
    const std::string table = "temp." + quote_identifier(name);
    if (!row) {
      ROWPACK_RETURN_IF_ERROR(
          execute(db, fmt::format("create virtual table {} using {}", table, kChangesSinkTable)));
    }
    table_ = table;
    return ok_status();
  }
  return Error(fmt::format(
      "the connection's temp database holds tables named {0} to {0}_{1}, so rowpack has no name "
      "left for the table that sets the row count of writes through a view",
      kChangesSinkTable, kNames));
}

Status ChangesSink::prepare(sqlite3* db) {
  if (table_.empty()) return ok_status();
  return prepare_statements(db);
}

void ChangesSink::forget_table() {
  release();
  table_.clear();
}

Status ChangesSink::prepare_statements(sqlite3* db) {
  if (one_ && many_) return ok_status();
  const bool made_before = !table_.empty();
  ROWPACK_RETURN_IF_ERROR(make_table(db));
  auto prepared = [&]() -> Status {
    if (!one_) {
      ROWPACK_ASSIGN_OR_RETURN(
          Statement one,
          Statement::prepare(db, fmt::format("insert into {} values (null)", table_)));
      one_.emplace(std::move(one));
    }
    if (!many_) {
      // A recursive count rather than one statement per row: a single step
      // writes them all.
      ROWPACK_ASSIGN_OR_RETURN(
          Statement many,
          Statement::prepare(db, fmt::format("with recursive n(i) as (select 1 union all select "
                                             "i + 1 from n where i < :rows) insert into {} "
                                             "select null from n",
                                             table_)));
      many_.emplace(std::move(many));
    }
    return ok_status();
  }();
  if (prepared.ok() || !made_before) return prepared;
  // The table made earlier is gone: made again, once.
  forget_table();
  return prepare_statements(db);
}

Status ChangesSink::report(sqlite3* db, int64_t rows, int64_t last_rowid) {
  ROWPACK_RETURN_IF_ERROR(prepare_statements(db));
  std::optional<Statement>& slot = rows == 1 ? one_ : many_;
  if (rows > 1) ROWPACK_RETURN_IF_ERROR(slot->bind_int64(1, rows));
  auto written = slot->step();
  slot->reset();
  // An insert into a virtual table moves the last rowid; the sink's does not
  // count as one.
  sqlite3_set_last_insert_rowid(db, last_rowid);
  if (!written.ok()) {
    // Most likely the table is gone; the next report makes it again.
    forget_table();
    return std::move(written).error();
  }
  return ok_status();
}

void ChangesSink::release() {
  one_.reset();
  many_.reset();
  // The table stays in the connection's temp database until it closes.
}

}  // namespace rowpack
