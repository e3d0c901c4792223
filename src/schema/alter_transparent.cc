// zstd_alter_transparent. Changes of columns and of the table's name run on
// the table under its own name: for the length of the change the view
// steps aside and the backing table takes the name, so that SQLite itself
// checks the statement and rewrites whatever names the table (other views,
// triggers, foreign keys), exactly as on the plain table. Indexes and added
// columns go to the backing table directly, and a rebuild copies the stored
// bytes into a table made from the new definition.
#include "schema/alter_transparent.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fixed_texts.h"
#include "common/text.h"
#include "log/logger.h"
#include "rules/alter_statement.h"
#include "rules/names.h"
#include "rules/schema_text.h"
#include "rules/sql_text.h"
#include "schema/backing_table_guard.h"
#include "schema/config_table.h"
#include "schema/introspection.h"
#include "schema/schema_change.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

// What the change works on: the compressed table as its configurations
// name it.
struct Target {
  std::string table;    // as the schema spells it
  std::string backing;  // its backing table
  std::vector<StoredColumn> stored;
  std::vector<std::string> compressed;  // the compressed columns, once each
  std::vector<ViewTrigger> user_triggers;

  const std::string* compressed_column(std::string_view name) const {
    for (const std::string& c : compressed) {
      if (equal_ignoring_ascii_case(c, name)) return &c;
    }
    return nullptr;
  }
  std::vector<int64_t> ids_of(std::string_view column) const {
    std::vector<int64_t> ids;
    for (const StoredColumn& s : stored) {
      if (equal_ignoring_ascii_case(s.column, column)) ids.push_back(s.id);
    }
    return ids;
  }
};

std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

Error refused(std::string why) {
  return Error(std::string(kAcceptedAlterForms)).context(std::move(why));
}

Result<Target> find_target(sqlite3* db, std::string_view asked) {
  Target target;
  ROWPACK_ASSIGN_OR_RETURN(target.stored, stored_columns_of(db, asked));
  if (target.stored.empty()) {
    return Error(
        fmt::format("Table {} is not compressed: run the statement on it directly", asked));
  }
  target.table = target.stored.front().table;
  target.backing = backing_table_name(target.table);
  if (!table_exists(db, target.backing)) {
    if (auto renamed = renamed_backing_table(db, target.table)) {
      return Error(renamed_backing_message(target.table, *renamed));
    }
    return Error(fmt::format("Table {} is gone: its backing table {} does not exist", target.table,
                             target.backing));
  }
  for (const StoredColumn& s : target.stored) {
    if (target.compressed_column(s.column) == nullptr) target.compressed.push_back(s.column);
  }
  return target;
}

// The table's configurations, read as JSON by SQLite, rewritten with
// `path` set to `value` (the array form of earlier versions keeps the
// table at [0] and the column at [1]).
Status set_in_configs(sqlite3* db, const std::vector<int64_t>& ids, std::string_view path,
                      std::string_view array_path, std::string_view value) {
  for (const int64_t id : ids) {
    RecordedStatements::note(
        fmt::format("update _zstd_configs set config = json_set(config, '{}', {}) where id = {}",
                    path, quote_literal(value), id));
    ROWPACK_ASSIGN_OR_RETURN(
        Statement stmt,
        Statement::prepare(db,
                           "update _zstd_configs set config = case json_type(config) when "
                           "'array' then json_set(config, ?2, ?4) else json_set(config, ?1, ?4) "
                           "end where id = ?3 and json_valid(config)"));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, path));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_text(2, array_path));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(3, id));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_text(4, value));
    ROWPACK_ASSIGN_OR_RETURN(const int64_t changed, stmt.execute());
    (void)changed;
  }
  return ok_status();
}

std::vector<int64_t> all_ids(const Target& target) {
  std::vector<int64_t> ids;
  ids.reserve(target.stored.size());
  for (const StoredColumn& s : target.stored) ids.push_back(s.id);
  return ids;
}

// The chooser expressions of the table's configurations, by row.
Result<std::vector<std::pair<int64_t, std::string>>> choosers(sqlite3* db, const Target& target) {
  std::vector<std::pair<int64_t, std::string>> found;
  for (const StoredColumn& s : target.stored) {
    ROWPACK_ASSIGN_OR_RETURN(
        Statement stmt,
        Statement::prepare(db,
                           "select json_extract(config, '$.dict_chooser') from _zstd_configs "
                           "where id = ? and json_valid(config) and json_type(config) = "
                           "'object'"));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(1, s.id));
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row || stmt.column_type(0) != SQLITE_TEXT) continue;
    ROWPACK_ASSIGN_OR_RETURN(const std::string_view chooser, stmt.column_text(0));
    found.emplace_back(s.id, std::string(chooser));
  }
  return found;
}

// Chooses the name of a dictionary-id column's index as enabling does: the
// preferred one unless another object holds it.
Result<std::string> dict_index_name(sqlite3* db, std::string_view table, std::string_view column) {
  const std::string preferred = dict_id_index_name(dict_id_column_name(column));
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(db, "select count(*) from sqlite_master where name = ? collate nocase"));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, preferred));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return Error("Query returned no rows");
  ROWPACK_ASSIGN_OR_RETURN(const int64_t taken, stmt.column_int64(0));
  if (taken == 0) return preferred;
  return fmt::format("_{}_{}_dict_idx", table, column);
}

// The table's view, unless it is gone already.
Status drop_view_if_there(sqlite3* db, const Target& target) {
  if (!object_exists(db, "view", target.table)) return ok_status();
  ROWPACK_RETURN_IF_ERROR_CTX(
      run_statement(db, fmt::format("drop view {}", quote_identifier(target.table))),
      "Could not drop view");
  return ok_status();
}

// The view steps aside and the backing table takes the table's name, with
// the table's own triggers inserting into it by that name. `rename` is
// rename_keeping_references where foreign keys of other tables must follow
// the table to a new name, rename_there_and_back otherwise.
Status step_aside(sqlite3* db, Target& target, bool keys_must_follow) {
  ROWPACK_ASSIGN_OR_RETURN(target.user_triggers,
                           user_triggers_on_view(db, target.table, target.backing));
  ROWPACK_RETURN_IF_ERROR(drop_view_if_there(db, target));
  ROWPACK_RETURN_IF_ERROR(
      retarget_own_trigger_inserts(db, target.backing, target.backing, target.table, ""));
  ROWPACK_RETURN_IF_ERROR_CTX(keys_must_follow
                                  ? rename_keeping_references(db, target.backing, target.table)
                                  : rename_there_and_back(db, target.backing, target.table),
                              "Could not rename table");
  return ok_status();
}

// The table named `table` goes back behind the view (of that name), with
// the user's triggers on it made again from `user_triggers`.
Status step_back(sqlite3* db, std::string_view table, const std::vector<std::string>& compressed,
                 const std::vector<ViewTrigger>& user_triggers, bool keys_must_follow) {
  const std::string backing = backing_table_name(table);
  ROWPACK_RETURN_IF_ERROR_CTX(keys_must_follow ? rename_keeping_references(db, table, backing)
                                               : rename_there_and_back(db, table, backing),
                              "Could not rename table");
  ROWPACK_ASSIGN_OR_RETURN(std::vector<ColumnInfo> columns,
                           backing_columns(db, backing, compressed));
  ROWPACK_RETURN_IF_ERROR(create_view_and_triggers(db, table, backing, std::move(columns), false));
  return create_user_triggers(db, table, user_triggers);
}

// A view of a compressed table re-created over its backing table's columns,
// as a refresh does.
Status recreate_view(sqlite3* db, const Target& target) {
  ROWPACK_ASSIGN_OR_RETURN(std::vector<ColumnInfo> columns,
                           backing_columns(db, target.backing, target.compressed));
  return create_view_and_triggers(db, target.table, target.backing, std::move(columns),
                                  object_exists(db, "view", target.table));
}

Result<std::vector<std::string>> tables_referencing_column(sqlite3* db, std::string_view table,
                                                           std::string_view column) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(db,
                         "select distinct m.name from sqlite_master as m, "
                         "pragma_foreign_key_list(m.name) as f where m.type = 'table' and "
                         "f.\"table\" = ?1 collate nocase and f.\"to\" = ?2 collate nocase "
                         "order by m.name"));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, table));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(2, column));
  std::vector<std::string> names;
  for (;;) {
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ROWPACK_ASSIGN_OR_RETURN(const std::string_view name, stmt.column_text(0));
    names.emplace_back(name);
  }
  return names;
}

Status add_column(sqlite3* db, const Target& target, const AlterStatement& statement) {
  for (const std::string& check : check_constraints(statement.sql)) {
    for (const std::string& c : target.compressed) {
      if (mentions_identifier(check, c)) {
        return refused(fmt::format(
            "the CHECK constraint ({}) uses the compressed column {} and would see compressed "
            "values",
            check, c));
      }
    }
  }
  const std::string backing = quote_identifier(target.backing);
  ROWPACK_RETURN_IF_ERROR(run_statement(db, with_table_name(statement, backing, backing)));
  return recreate_view(db, target);
}

Status create_index(sqlite3* db, const Target& target, const AlterStatement& statement) {
  // The indexed columns and the WHERE clause follow the table's name.
  const std::string_view indexed = std::string_view(statement.sql).substr(statement.table_at.end);
  for (const std::string& c : target.compressed) {
    if (mentions_identifier(indexed, c)) {
      return refused(fmt::format(
          "Can't create index {}: it uses the compressed column {}, whose stored values are "
          "compressed (an index, an index expression or a partial-index condition cannot use a "
          "compressed column)",
          statement.index, c));
    }
  }
  const std::string backing = quote_identifier(target.backing);
  return run_statement(db, with_table_name(statement, backing, backing));
}

// The table an index belongs to; nothing when there is no such index.
Result<std::optional<std::string>> index_table(sqlite3* db, std::string_view index) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(db,
                         "select tbl_name from sqlite_master where type = 'index' and name = ? "
                         "collate nocase"));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, index));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  ROWPACK_ASSIGN_OR_RETURN(const std::string_view on, stmt.column_text(0));
  return std::optional<std::string>(on);
}

Status drop_index(sqlite3* db, const Target& target, const AlterStatement& statement) {
  ROWPACK_ASSIGN_OR_RETURN(const std::optional<std::string> on, index_table(db, statement.index));
  if (on) {
    if (!equal_ignoring_ascii_case(*on, target.backing)) {
      return refused(
          fmt::format("the index {} belongs to {}, not to {}", statement.index, *on, target.table));
    }
    for (const std::string& c : target.compressed) {
      ROWPACK_ASSIGN_OR_RETURN(const std::vector<std::string> own,
                               indexes_on(db, target.backing, dict_id_column_name(c)));
      for (const std::string& name : own) {
        if (equal_ignoring_ascii_case(name, statement.index)) {
          return refused(
              fmt::format("the index {} is rowpack's own, on the dictionary ids of {}", name, c));
        }
      }
    }
  }
  // A missing index fails (or, with IF EXISTS, passes) as on the table.
  return run_statement(db, statement.sql);
}

Status rename_column(sqlite3* db, Target& target, const AlterStatement& statement) {
  const std::string* compressed = target.compressed_column(statement.column);
  const std::string old_name = compressed != nullptr ? *compressed : statement.column;
  // With enforcement off (a migration tool's transaction), keys of other
  // tables keep naming the backing table while it has the table's name, and
  // SQLite would not rename the column in them.
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<std::string> children,
                           tables_referencing_column(db, target.backing, statement.column));
  ROWPACK_RETURN_IF_ERROR(step_aside(db, target, !children.empty()));
  ROWPACK_RETURN_IF_ERROR(run_statement(db, statement.sql));
  std::vector<std::string> compressed_after = target.compressed;
  if (compressed != nullptr) {
    const std::string old_dictcol = dict_id_column_name(old_name);
    const std::string new_dictcol = dict_id_column_name(statement.new_name);
    ROWPACK_ASSIGN_OR_RETURN(const std::vector<std::string> indexes,
                             indexes_on(db, target.table, old_dictcol));
    for (const std::string& index : indexes) {
      ROWPACK_RETURN_IF_ERROR(
          run_statement(db, fmt::format("drop index {}", quote_identifier(index))));
    }
    ROWPACK_RETURN_IF_ERROR_CTX(
        run_statement(
            db, fmt::format("alter table {} rename column {} to {}", quote_identifier(target.table),
                            quote_identifier(old_dictcol), quote_identifier(new_dictcol))),
        "Could not rename dictid column");
    ROWPACK_ASSIGN_OR_RETURN(const std::string index,
                             dict_index_name(db, target.table, statement.new_name));
    ROWPACK_RETURN_IF_ERROR_CTX(
        run_statement(db,
                      fmt::format("create index {} on {} ({})", quote_identifier(index),
                                  quote_identifier(target.table), quote_identifier(new_dictcol))),
        "Could not create index on dictid");
    ROWPACK_RETURN_IF_ERROR_CTX(
        set_in_configs(db, target.ids_of(old_name), "$.column", "$[1]", statement.new_name),
        "Could not update config");
    std::replace(compressed_after.begin(), compressed_after.end(), old_name, statement.new_name);
  }
  // A chooser that reads the column reads it by its new name.
  ROWPACK_ASSIGN_OR_RETURN(const auto stored_choosers, choosers(db, target));
  for (const auto& [id, chooser] : stored_choosers) {
    const std::string renamed = rename_expression_column(chooser, old_name, statement.new_name);
    if (renamed == chooser) continue;
    ROWPACK_RETURN_IF_ERROR_CTX(
        set_in_configs(db, {id}, "$.dict_chooser", "$.dict_chooser", renamed),
        "Could not update config");
  }
  std::vector<ViewTrigger> triggers = target.user_triggers;
  for (ViewTrigger& t : triggers) {
    t.sql = rename_trigger_column(t.sql, target.table, old_name, statement.new_name);
  }
  return step_back(db, target.table, compressed_after, triggers, !children.empty());
}

Status drop_column(sqlite3* db, Target& target, const AlterStatement& statement) {
  const std::string* compressed = target.compressed_column(statement.column);
  const bool last = compressed != nullptr && target.compressed.size() == 1;
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<ViewTrigger> on_view,
                           user_triggers_on_view(db, target.table, target.backing));
  for (const ViewTrigger& t : on_view) {
    if (mentions_identifier(t.sql, statement.column) || last) {
      return Error(
          fmt::format("cannot drop column {}: the trigger {} on the view {} {}; drop it first",
                      statement.column, quote_identifier(t.name), quote_identifier(target.table),
                      last ? "would go with the view, which the last compressed column takes along"
                           : "uses it"));
    }
  }
  ROWPACK_ASSIGN_OR_RETURN(const auto stored_choosers, choosers(db, target));
  for (const auto& [id, chooser] : stored_choosers) {
    const auto of = std::find_if(target.stored.begin(), target.stored.end(),
                                 [id = id](const StoredColumn& s) { return s.id == id; });
    if (compressed != nullptr && of != target.stored.end() &&
        equal_ignoring_ascii_case(of->column, *compressed)) {
      continue;
    }
    if (mentions_identifier(chooser, statement.column)) {
      return Error(fmt::format("cannot drop column {}: the dict chooser ({}) of {}.{} uses it",
                               statement.column, chooser, target.table,
                               of != target.stored.end() ? of->column : std::string("?")));
    }
  }
  // The last compressed column leaves the table under its name for good:
  // the keys of other tables must follow it there.
  ROWPACK_RETURN_IF_ERROR(step_aside(db, target, last));
  ROWPACK_RETURN_IF_ERROR(run_statement(db, statement.sql));
  std::vector<std::string> compressed_after = target.compressed;
  if (compressed != nullptr) {
    const std::string name = *compressed;
    const std::string dictcol = dict_id_column_name(name);
    ROWPACK_ASSIGN_OR_RETURN(const std::vector<std::string> indexes,
                             indexes_on(db, target.table, dictcol));
    for (const std::string& index : indexes) {
      ROWPACK_RETURN_IF_ERROR_CTX(
          run_statement(db, fmt::format("drop index {}", quote_identifier(index))),
          "Could not drop index on dictid");
    }
    ROWPACK_RETURN_IF_ERROR_CTX(
        run_statement(db, fmt::format("alter table {} drop column {}",
                                      quote_identifier(target.table), quote_identifier(dictcol))),
        "Could not drop dictid column");
    // Its dictionaries stay for zstd_delete_unused_dicts.
    ROWPACK_RETURN_IF_ERROR_CTX(delete_stored(db, target.ids_of(name)), "Could not delete config");
    compressed_after.erase(std::remove(compressed_after.begin(), compressed_after.end(), name),
                           compressed_after.end());
  }
  // Without a compressed column the table stays a table, by its name.
  if (last) return ok_status();
  return step_back(db, target.table, compressed_after, target.user_triggers, false);
}

Status rename_table(sqlite3* db, Target& target, const AlterStatement& statement) {
  const std::string& renamed = statement.new_name;
  const std::string new_backing = backing_table_name(renamed);
  if (object_exists(db, "table", new_backing) || object_exists(db, "view", new_backing)) {
    return Error(fmt::format("cannot rename {} to {}: {} exists already", target.table, renamed,
                             new_backing));
  }
  ROWPACK_RETURN_IF_ERROR(step_aside(db, target, true));
  // SQLite renames the table in every view, trigger and foreign key.
  ROWPACK_RETURN_IF_ERROR(run_statement(db, statement.sql));
  ROWPACK_RETURN_IF_ERROR_CTX(set_in_configs(db, all_ids(target), "$.table", "$[0]", renamed),
                              "Could not update config");
  std::vector<ViewTrigger> triggers = target.user_triggers;
  for (ViewTrigger& t : triggers) t.sql = rename_trigger_table(t.sql, target.table, renamed);
  return step_back(db, renamed, target.compressed, triggers, true);
}

Status drop_table(sqlite3* db, Target& target, const AlterStatement& statement) {
  // Where the keys of other tables are enforced, the backing table takes the
  // table's name first, which carries their keys along, and SQLite drops it
  // by the user's own statement: what the keys then name and what the drop
  // does to the rows they reference are the plain table's. Without
  // enforcement the keys cannot follow, and keep naming the backing table.
  ROWPACK_ASSIGN_OR_RETURN(const int32_t enforced, query_int32(db, "pragma foreign_keys"));
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<std::string> children,
                           tables_referencing(db, target.backing));
  if (enforced != 0 && !children.empty()) {
    ROWPACK_RETURN_IF_ERROR(step_aside(db, target, true));
    ROWPACK_RETURN_IF_ERROR(run_statement(db, statement.sql));
  } else {
    ROWPACK_RETURN_IF_ERROR(drop_view_if_there(db, target));
    ROWPACK_RETURN_IF_ERROR(
        run_statement(db, fmt::format("drop table {}", quote_identifier(target.backing))));
  }
  // Dictionaries stay for zstd_delete_unused_dicts.
  return delete_stored(db, all_ids(target));
}

struct SchemaText {
  std::string name;
  std::string sql;
};

Result<std::vector<SchemaText>> schema_texts(sqlite3* db, std::string_view type,
                                             std::string_view table) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(db,
                         "select name, sql from sqlite_master where type = ? and tbl_name = ? "
                         "collate nocase and sql is not null order by rowid"));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, type));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(2, table));
  std::vector<SchemaText> found;
  for (;;) {
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ROWPACK_ASSIGN_OR_RETURN(const std::string_view name, stmt.column_text(0));
    ROWPACK_ASSIGN_OR_RETURN(const std::string_view sql, stmt.column_text(1));
    found.push_back(SchemaText{std::string(name), std::string(sql)});
  }
  return found;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// What the new definition must keep for the compressed values to stay
// readable as they are stored.
Status check_rebuilt(sqlite3* db, const Target& target, std::string_view rebuilt,
                     const std::vector<ColumnInfo>& before, std::vector<ColumnInfo>& after,
                     std::vector<std::string>& kept) {
  ROWPACK_ASSIGN_OR_RETURN(const TableTraits traits, get_table_traits(db, rebuilt));
  if (traits.without_rowid) {
    return refused(fmt::format(
        "a rebuild of {} as a WITHOUT ROWID table: maintenance addresses its rows by rowid",
        target.table));
  }
  if (!traits.generated_columns.empty()) {
    return refused(fmt::format("a rebuild of {} with generated columns, which the view cannot show",
                               target.table));
  }
  if (std::none_of(after.begin(), after.end(),
                   [](const ColumnInfo& c) { return c.is_primary_key; })) {
    return refused(
        fmt::format("a rebuild of {} without a primary key: rowpack only works on tables with one",
                    target.table));
  }
  for (const std::string& c : target.compressed) {
    auto now = std::find_if(after.begin(), after.end(), [&](const ColumnInfo& info) {
      return equal_ignoring_ascii_case(info.name, c);
    });
    if (now == after.end()) {
      return refused(fmt::format(
          "a rebuild of {} without its compressed column {}: drop it with ALTER TABLE {} DROP "
          "COLUMN {} first",
          target.table, c, target.table, c));
    }
    auto was = std::find_if(before.begin(), before.end(),
                            [&](const ColumnInfo& info) { return info.name == c; });
    const ColumnAffinity affinity = column_affinity(now->coltype);
    const bool holds_blobs = affinity == ColumnAffinity::Text || affinity == ColumnAffinity::Blob;
    const bool same_affinity = was == before.end() || column_affinity(was->coltype) == affinity;
    const std::string type = upper(now->coltype);
    if (!holds_blobs || !same_affinity || now->is_primary_key ||
        (traits.strict && type != "BLOB" && type != "ANY")) {
      return refused(fmt::format(
          "the compressed column {} declared {} in the rebuild of {}: its stored values must "
          "stay as they are, so it keeps {} affinity, stays out of the primary key{}",
          c, now->coltype.empty() ? std::string("without a type") : now->coltype, target.table,
          was != before.end() ? to_string(column_affinity(was->coltype)) : std::string("its"),
          traits.strict ? " and is BLOB or ANY in a STRICT table" : ""));
    }
    for (const std::string& check : check_constraints(traits.create_sql)) {
      if (mentions_identifier(check, c)) {
        return refused(fmt::format(
            "the CHECK constraint ({}) of the rebuilt {} uses the compressed column {} and would "
            "see compressed values",
            check, target.table, c));
      }
    }
    now->to_compress = true;
    kept.push_back(now->name);
  }
  return check_index_usage(db, rebuilt, after);
}

Status rebuild(sqlite3* db, const Target& target, const AlterStatement& statement) {
  ROWPACK_ASSIGN_OR_RETURN(const int32_t enforced, query_int32(db, "pragma foreign_keys"));
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<std::string> children,
                           tables_referencing(db, target.backing));
  if (enforced != 0 && !children.empty()) {
    return Error(fmt::format(
        "the foreign keys of {} reference {}, and a rebuild drops the old table, which with "
        "foreign keys enforced deletes what they reference; enforcement cannot be switched off "
        "inside a transaction: run \"pragma foreign_keys=OFF\" before \"BEGIN\"",
        join(children, ", "), target.table));
  }
  const std::string rebuilt = target.backing + "_new";
  if (object_exists(db, "table", rebuilt)) {
    return Error(
        fmt::format("cannot rebuild {}: the table {} is in the way", target.table, rebuilt));
  }
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<ColumnInfo> before,
                           backing_columns(db, target.backing, target.compressed));
  // What goes with the old table and is made again on the new one.
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<SchemaText> own_triggers,
                           schema_texts(db, "trigger", target.backing));
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<SchemaText> indexes,
                           schema_texts(db, "index", target.backing));
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<ViewTrigger> user_triggers,
                           user_triggers_on_view(db, target.table, target.backing));

  ROWPACK_RETURN_IF_ERROR(run_statement(
      db, with_table_name(statement, quote_identifier(rebuilt), quote_identifier(target.backing))));
  ROWPACK_ASSIGN_OR_RETURN(std::vector<ColumnInfo> after,
                           get_column_infos(db, rebuilt, "", {}, {}));
  std::vector<std::string> kept;
  ROWPACK_RETURN_IF_ERROR(check_rebuilt(db, target, rebuilt, before, after, kept));
  for (const std::string& c : kept) {
    ROWPACK_RETURN_IF_ERROR_CTX(
        run_statement(
            db, fmt::format("alter table {} add column {} integer default null "
                            "references _zstd_dicts(id)",
                            quote_identifier(rebuilt), quote_identifier(dict_id_column_name(c)))),
        "Could not add dictid column");
  }
  // Every value that both definitions have a column for, stored bytes and
  // dictionary ids as they are, and every row under its rowid, by which
  // maintenance finds it (a key that is the rowid, written after it, wins).
  std::vector<std::string> targets;
  std::vector<std::string> sources;
  std::vector<std::string> names;
  names.reserve(before.size() + after.size());
  for (const ColumnInfo& c : before) names.push_back(c.name);
  for (const ColumnInfo& c : after) names.push_back(c.name);
  if (const std::optional<std::string_view> rowid = rowid_alias(names)) {
    targets.emplace_back(*rowid);
    sources.emplace_back(*rowid);
  }
  for (const ColumnInfo& c : after) {
    auto was = std::find_if(before.begin(), before.end(), [&](const ColumnInfo& info) {
      return !info.is_dict_id && equal_ignoring_ascii_case(info.name, c.name);
    });
    if (was == before.end()) continue;
    targets.push_back(quote_identifier(c.name));
    sources.push_back(quote_identifier(was->name));
  }
  for (const std::string& c : kept) {
    auto was = std::find_if(before.begin(), before.end(), [&](const ColumnInfo& info) {
      return equal_ignoring_ascii_case(info.name, c);
    });
    targets.push_back(quote_identifier(dict_id_column_name(c)));
    sources.push_back(quote_identifier(dict_id_column_name(was->name)));
  }
  ROWPACK_RETURN_IF_ERROR_CTX(
      run_statement(db, fmt::format("insert into {} ({}) select {} from {}",
                                    quote_identifier(rebuilt), join(targets, ", "),
                                    join(sources, ", "), quote_identifier(target.backing))),
      fmt::format("Could not copy the rows of {}", target.table));
  ROWPACK_RETURN_IF_ERROR(drop_view_if_there(db, target));
  ROWPACK_RETURN_IF_ERROR(
      run_statement(db, fmt::format("drop table {}", quote_identifier(target.backing))));
  ROWPACK_RETURN_IF_ERROR_CTX(rename_there_and_back(db, rebuilt, target.backing),
                              "Could not rename table");
  // The indexes: rowpack's own under their names, the user's from their
  // text. An index of a column that the new definition no longer has
  // cannot be kept.
  for (const SchemaText& index : indexes) {
    const auto own = std::find_if(kept.begin(), kept.end(), [&](const std::string& c) {
      return mentions_identifier(index.sql, dict_id_column_name(c));
    });
    std::string sql = index.sql;
    if (own != kept.end()) {
      sql = fmt::format("create index {} on {} ({})", quote_identifier(index.name),
                        quote_identifier(target.backing),
                        quote_identifier(dict_id_column_name(*own)));
    }
    ROWPACK_RETURN_IF_ERROR_CTX(
        run_statement(db, sql),
        fmt::format("the index {} of {} does not fit the new definition: drop it first", index.name,
                    target.table));
  }
  for (const SchemaText& trigger : own_triggers) {
    ROWPACK_RETURN_IF_ERROR_CTX(run_statement(db, trigger.sql),
                                fmt::format("Could not make the trigger {} again", trigger.name));
  }
  ROWPACK_ASSIGN_OR_RETURN(std::vector<ColumnInfo> columns,
                           backing_columns(db, target.backing, kept));
  ROWPACK_RETURN_IF_ERROR(
      create_view_and_triggers(db, target.table, target.backing, std::move(columns), false));
  ROWPACK_RETURN_IF_ERROR(create_user_triggers(db, target.table, user_triggers));
  // The check of SQLite's own procedure: the rows still satisfy the keys
  // that point at them and those they point with.
  std::vector<std::string> checked = children;
  checked.push_back(target.backing);
  for (const std::string& t : checked) {
    ROWPACK_ASSIGN_OR_RETURN(
        Statement stmt,
        Statement::prepare(db, fmt::format("pragma foreign_key_check({})", quote_identifier(t))));
    ROWPACK_ASSIGN_OR_RETURN(const bool violation, stmt.step());
    if (violation) {
      return Error(
          fmt::format("the rebuilt {} breaks the foreign keys of {} (pragma foreign_key_check)",
                      target.table, t));
    }
  }
  return ok_status();
}

Status alter(sqlite3* db, std::string_view asked, const AlterStatement& statement) {
  ROWPACK_ASSIGN_OR_RETURN(Target target, find_target(db, asked));
  if (statement.kind != AlterKind::DropIndex &&
      !equal_ignoring_ascii_case(statement.table, target.table)) {
    return refused(fmt::format("the statement names {}, not {}", statement.table, target.table));
  }
  // The dictionary-id columns are not the table's: the view never shows them.
  if (statement.kind == AlterKind::RenameColumn || statement.kind == AlterKind::DropColumn ||
      statement.kind == AlterKind::AddColumn) {
    for (const std::string& c : target.compressed) {
      if (equal_ignoring_ascii_case(statement.column, dict_id_column_name(c))) {
        return refused(fmt::format("the column {} is rowpack's own, the dictionary ids of {}",
                                   statement.column, c));
      }
    }
  }
  switch (statement.kind) {
    case AlterKind::AddColumn: return add_column(db, target, statement);
    case AlterKind::CreateIndex: return create_index(db, target, statement);
    case AlterKind::DropIndex: return drop_index(db, target, statement);
    case AlterKind::RenameColumn: return rename_column(db, target, statement);
    case AlterKind::DropColumn: return drop_column(db, target, statement);
    case AlterKind::RenameTable: return rename_table(db, target, statement);
    case AlterKind::DropTable: return drop_table(db, target, statement);
    case AlterKind::Rebuild: return rebuild(db, target, statement);
  }
  return refused("this statement is not handled");
}

}  // namespace

Result<Value> zstd_alter_transparent(Call& call) {
  ROWPACK_ASSIGN_OR_RETURN(std::string_view table, call.text(0));
  ROWPACK_ASSIGN_OR_RETURN(std::string_view sql, call.text(1));
  bool dry_run = false;
  if (call.argc() > 2) {
    ROWPACK_ASSIGN_OR_RETURN(dry_run, call.boolean(2));
  }
  const std::string context = fmt::format("altering {} with: {}", table, sql);
  auto parsed = parse_alter_statement(sql);
  if (!parsed.ok()) return std::move(parsed).error().context(context);
  sqlite3* db = call.db();
  // A rebuild drops the old table, which must not delete what other
  // tables' keys point at: enforcement is off for a transaction of its own.
  // A DROP TABLE does what the caller's setting makes it do to a table.
  using ForeignKeys = SchemaTransaction::ForeignKeys;
  const SchemaTransaction how{.joins_callers_transaction = true,
                              .foreign_keys = parsed->kind == AlterKind::Rebuild ? ForeignKeys::Off
                                              : parsed->kind == AlterKind::DropTable
                                                  ? ForeignKeys::AsCaller
                                                  : ForeignKeys::On};
  // A dry run makes the whole change, keeps its statements and undoes it:
  // what it shows is what the change would run, refusals included.
  RecordedStatements recorded;
  bool dry_run_done = false;
  const Status altered = in_schema_transaction(
      db, "zstd_alter_transparent",
      [&]() -> Status {
        ROWPACK_RETURN_IF_ERROR(alter(db, table, *parsed));
        if (!dry_run) return ok_status();
        dry_run_done = true;
        return Error("a dry run changes nothing");
      },
      how);
  if (!dry_run_done) {
    ROWPACK_RETURN_IF_ERROR_CTX(altered, context);
    follow_configurations(db, table);
    if (parsed->kind == AlterKind::RenameTable) follow_configurations(db, parsed->new_name);
  }
  std::string text(fixed_texts::kDone);
  if (dry_run) {
    text.clear();
    for (const std::string& statement : recorded.statements()) {
      // The view's and triggers' texts end in the indentation SQLite keeps.
      const size_t end = statement.find_last_not_of(" \n");
      text += statement.substr(0, end == std::string::npos ? 0 : end + 1);
      if (!text.empty() && text.back() != ';') text += ';';
      text += '\n';
    }
    if (!text.empty()) text.pop_back();
  }
  ROWPACK_ASSIGN_OR_RETURN(Bytes bytes, Bytes::copy_of(text));
  return Value(Text{std::move(bytes)});
}

}  // namespace rowpack
