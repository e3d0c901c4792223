#include "schema/enable_transparent.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/fixed_texts.h"
#include "dictionaries/dict_table.h"
#include "log/logger.h"
#include "rules/config.h"
#include "rules/names.h"
#include "rules/schema_text.h"
#include "rules/sql_text.h"
#include "schema/backing_table_guard.h"
#include "schema/config_table.h"
#include "schema/introspection.h"
#include "schema/schema_change.h"
#include "schema/schema_objects.h"
#include "schema/write_reports.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

constexpr std::string_view kChooserInvalid =
    "Dict chooser expression does not seem to be valid. Make sure you return a string and get "
    "your escaping right: If you want an sqlite string inside a json string inside a sqlite "
    "string you need to do '{\"foo\": \"''bar''\"}'";

// ["a", "b"], each name escaped as in the other debug lines.
std::string debug_list(const std::vector<std::string>& names) {
  std::vector<std::string> parts;
  parts.reserve(names.size());
  for (const auto& n : names) parts.push_back(fmt::format("{:?}", n));
  return "[" + join(parts, ", ") + "]";
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Index names are global to the database, so "_body_dict_idx" of one table
// would collide with the same column name of another: only then does the
// name carry the table too.
Result<std::string> choose_dict_index_name(sqlite3* db, std::string_view table,
                                           std::string_view column, std::string_view dictcol) {
  std::string preferred = dict_id_index_name(dictcol);
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(db,
                         "select count(*) from sqlite_master where type in ('index', "
                         "'table', 'view') and name = ? collate nocase"));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, preferred));
  ROWPACK_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return Error("Query returned no rows");
  ROWPACK_ASSIGN_OR_RETURN(int64_t taken, stmt.column_int64(0));
  if (taken == 0) return preferred;
  return fmt::format("_{}_{}_dict_idx", table, column);
}

// The chooser must name a group for a row (text, a number or NULL); an
// empty table cannot tell. It runs on the backing table, where maintenance
// evaluates it: a chooser that names the table itself (docs.kind) fails
// there, and is refused now rather than at every maintenance call. Advice on
// escaping is for an expression that does not read as SQL; one that reads
// but fails on the first row is told so plainly.
Status test_dict_chooser(sqlite3* db, std::string_view chooser, std::string_view table) {
  std::string sql =
      fmt::format("select ({}) as dict_chooser from {} limit 1", chooser, quote_identifier(table));
  auto invalid = [&](Error error) {
    return std::move(error)
        .context("Tried to execute:\n" + sql)
        .context(std::string(kChooserInvalid));
  };
  auto prepared = Statement::prepare(db, sql);
  if (!prepared.ok()) return invalid(std::move(prepared).error());
  Statement& stmt = *prepared;
  const int needed = sqlite3_bind_parameter_count(stmt.get());
  if (needed != 0) {
    return invalid(
        Error(fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", needed)));
  }
  auto row = stmt.step();
  if (!row.ok()) {
    return std::move(row)
        .error()
        .context("Tried to execute:\n" + sql)
        .context("Dict chooser expression fails on the table's first row");
  }
  if (!*row || stmt.column_type(0) != SQLITE_BLOB) return ok_status();
  auto value = stmt.column_text(0);
  if (!value.ok()) return invalid(std::move(value).error());
  return ok_status();
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> parts;
  parts.reserve(names.size());
  for (const auto& n : names) parts.push_back(quote_identifier(n));
  return join(parts, ", ");
}

std::vector<std::string> column_names(const std::vector<ColumnInfo>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

// Refuses what maintenance could never compress, and what would let
// compressed bytes reach something other than the view: the table's own
// triggers (they move with the rename and would fire on every maintenance
// write), generated columns (hidden from the view, and computed from stored
// bytes), CHECK constraints over the column, and column types that cannot
// hold a blob.
Status check_table_traits(sqlite3* db, std::string_view table, std::string_view source,
                          const ColumnInfo& enabled, const std::vector<ColumnInfo>& columns) {
  ROWPACK_ASSIGN_OR_RETURN_CTX(TableTraits traits, get_table_traits(db, source),
                               "could not inspect table");
  if (traits.without_rowid) {
    return Error(fmt::format(
        "Can't compress {}: it is a WITHOUT ROWID table, whose rows maintenance cannot address",
        table));
  }
  if (!traits.generated_columns.empty()) {
    return Error(fmt::format(
        "Can't compress {}: it has generated columns ({}), which the view cannot show and which "
        "would be computed from compressed values",
        table, quoted_list(traits.generated_columns)));
  }
  if (!traits.triggers.empty()) {
    return Error(fmt::format(
        "Can't compress {}: it has UPDATE or DELETE triggers of its own ({}), which would fire "
        "on maintenance writes and see compressed values; drop them, enable compression, and "
        "create them again as INSTEAD OF triggers on the view {}",
        table, quoted_list(traits.triggers), quote_identifier(table)));
  }
  if (traits.strict) {
    const ColumnAffinity affinity = column_affinity(enabled.coltype);
    std::string type(enabled.coltype);
    for (char& ch : type) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    if (affinity != ColumnAffinity::Blob || (type != "BLOB" && type != "ANY")) {
      return Error(fmt::format(
          "Can't compress column {} of the STRICT table {}: its type {} cannot hold the "
          "compressed blobs (declare it BLOB or ANY)",
          enabled.name, table, enabled.coltype));
    }
  }
  for (const std::string& check : check_constraints(traits.create_sql)) {
    if (mentions_identifier(check, enabled.name)) {
      return Error(fmt::format(
          "Can't compress column {}: the CHECK constraint ({}) of {} uses it and would see "
          "compressed values",
          enabled.name, check, table));
    }
  }
  if (!rowid_alias(column_names(columns))) {
    return Error(fmt::format(
        "Can't compress {}: its columns shadow rowid, _rowid_ and oid, so its rows cannot be "
        "addressed by rowid",
        table));
  }
  return ok_status();
}

// Everything between BEGIN and COMMIT.
Status enable(sqlite3* db, const TransparentCompressConfig& config, std::string_view json) {
  const std::string& table = config.table;
  const std::string backing = backing_table_name(table);

  ROWPACK_ASSIGN_OR_RETURN(const StoredConfigs stored, load_configs(db));
  std::vector<std::string> already_compressed;
  for (const auto& c : stored.configs) {
    if (c.table == table) already_compressed.push_back(c.column);
  }
  // A row that does not read still keeps its column compressed, where it
  // names one; one that names none concerns no table it can be told of.
  for (const UnreadableConfig& bad : stored.unreadable) {
    if (bad.table == table && bad.column && !contains(already_compressed, *bad.column)) {
      already_compressed.push_back(*bad.column);
    }
    ROWPACK_WARN(log::kTransparent, "configuration row {} of _zstd_configs cannot be read: {}",
                 bad.id, bad.error.chain_text());
  }
  ROWPACK_DEBUG(log::kTransparent, "already compressed columns={}", debug_list(already_compressed));

  std::vector<std::string> dict_id_columns;
  if (!already_compressed.empty()) {
    if (contains(already_compressed, config.column)) {
      return Error(fmt::format("Column {} is already enabled for compression.", config.column));
    }
    ROWPACK_ASSIGN_OR_RETURN(dict_id_columns, get_dict_id_columns(db, backing));
  }
  ROWPACK_DEBUG(log::kTransparent, "dict_id columns={}", debug_list(dict_id_columns));

  const bool first_column = already_compressed.empty();
  const std::string& source = first_column ? table : backing;
  if (!table_exists(db, source)) return Error(fmt::format("Table {} doesn't exist", table));

  ROWPACK_ASSIGN_OR_RETURN(
      std::vector<ColumnInfo> columns,
      get_column_infos(db, source, config.column, already_compressed, dict_id_columns));
  ROWPACK_RETURN_IF_ERROR(check_pragmas(db));
  if (columns.empty()) return Error(fmt::format("Table {} does not exist", table));

  std::vector<ColumnInfo> primary_key;
  for (const auto& c : columns) {
    if (c.is_primary_key) primary_key.push_back(c);
  }
  if (primary_key.empty()) {
    return Error(fmt::format(
        "Table {} does not have a primary key, rowpack only works on tables with primary keys, "
        "since rowids can change on VACUUM.",
        table));
  }
  auto enabled = std::find_if(columns.begin(), columns.end(),
                              [&](const ColumnInfo& c) { return c.name == config.column; });
  if (enabled == columns.end()) {
    return Error(fmt::format("Column {} does not exist in {}", config.column, table));
  }
  if (enabled->is_primary_key) {
    return Error(fmt::format(
        "Can't compress column {} since it is part of primary key (this could probably be "
        "supported, but currently isn't)",
        config.column));
  }
  ROWPACK_RETURN_IF_ERROR(check_table_traits(db, table, source, *enabled, columns));
  ROWPACK_RETURN_IF_ERROR(check_index_usage(db, source, columns));

  const std::string column = enabled->name;
  const std::string dictcol = dict_id_column_name(column);
  ROWPACK_DEBUG(log::kTransparent, "cols={}", describe(columns));

  if (first_column) {
    ROWPACK_RETURN_IF_ERROR_CTX(rename_keeping_references(db, table, backing),
                                "Could not rename table");
  }
  ROWPACK_RETURN_IF_ERROR(test_dict_chooser(db, config.dict_chooser, backing));
  ROWPACK_RETURN_IF_ERROR(create_dict_table(db));
  ROWPACK_RETURN_IF_ERROR(store_config(db, json));

  ROWPACK_RETURN_IF_ERROR_CTX(
      execute(db, fmt::format("alter table {} add column {} integer default null references "
                              "_zstd_dicts(id)",
                              quote_identifier(backing), quote_identifier(dictcol))),
      "Could not add dictid column");
  auto create_index = [&]() -> Status {
    ROWPACK_ASSIGN_OR_RETURN(std::string index, choose_dict_index_name(db, table, column, dictcol));
    return execute(db, fmt::format("create index {} on {} ({})", quote_identifier(index),
                                   quote_identifier(backing), quote_identifier(dictcol)));
  };
  ROWPACK_RETURN_IF_ERROR_CTX(create_index(), "Could not create index on dictid");

  return create_view_and_triggers(db, table, backing, std::move(columns), !first_column);
}

// The spelling SQLite keeps for a name that matches `name` without regard to
// ASCII case, as SQLite matches names; nothing when none does. `sql` takes
// the name as ?1 (and `within` as ?2).
Result<std::optional<std::string>> declared_spelling(sqlite3* db, std::string_view sql,
                                                     std::string_view name,
                                                     std::string_view within = {}) {
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, sql));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, name));
  if (!within.empty()) ROWPACK_RETURN_IF_ERROR(stmt.bind_text(2, within));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  ROWPACK_ASSIGN_OR_RETURN(const std::string_view declared, stmt.column_text(0));
  return std::optional<std::string>(declared);
}

// Every later lookup (sqlite_master, the configurations, the names derived
// for the backing table and the dictionary-id column) compares names as
// they are spelled, so the table and column are taken as the schema spells
// them; the stored configuration then names them so too.
Status use_declared_names(sqlite3* db, TransparentCompressConfig& config, std::string& json) {
  ROWPACK_ASSIGN_OR_RETURN(
      const std::optional<std::string> table,
      declared_spelling(db,
                        "select name from sqlite_master where type in ('table', 'view') and name "
                        "= ?1 collate nocase order by name = ?1 desc limit 1",
                        config.table));
  if (!table) return ok_status();
  ROWPACK_ASSIGN_OR_RETURN(
      const std::optional<std::string> column,
      declared_spelling(db,
                        "select name from pragma_table_info(?2) where name = ?1 collate nocase "
                        "order by name = ?1 desc limit 1",
                        config.column, *table));
  if (*table == config.table && (!column || *column == config.column)) return ok_status();
  config.table = *table;
  if (column) config.column = *column;
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt, Statement::prepare(db, "select json_set(?1, '$.table', ?2, '$.column', ?3)"));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, json));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(2, config.table));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(3, config.column));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return Error("Query returned no rows");
  ROWPACK_ASSIGN_OR_RETURN(const std::string_view respelled, stmt.column_text(0));
  json = std::string(respelled);
  return ok_status();
}

}  // namespace

Result<Value> zstd_enable_transparent(Call& call) {
  ROWPACK_ASSIGN_OR_RETURN(std::string_view given, call.text(0));
  auto parsed = parse_config(given);
  if (!parsed.ok()) {
    return std::move(parsed).error().context(fmt::format("parsing json config '{}'", given));
  }
  sqlite3* db = call.db();
  std::string json(given);
  const Status enabled = in_schema_transaction(
      db, "zstd_enable_transparent",
      [&]() -> Status {
        ROWPACK_RETURN_IF_ERROR(use_declared_names(db, *parsed, json));
        return enable(db, *parsed, json);
      },
      SchemaTransaction{.joins_callers_transaction = false});
  ROWPACK_RETURN_IF_ERROR(enabled);
  make_write_report_table(db);
  follow_configurations(db, parsed->table);
  ROWPACK_ASSIGN_OR_RETURN(Bytes text, Bytes::copy_of(fixed_texts::kDone));
  return Value(Text{std::move(text)});
}

}  // namespace rowpack
