/*
 * Builds the names and SQL texts of the view that stands in for a table and of its INSTEAD OF
 * triggers, and executes them. Reads through the view decompress columns of the backing table;
 * writes go through the triggers, which store the plain value and set its dictionary id to null.
 * The text builders do not touch the database, while the create functions hand their output to
 * run_statement. The view has to be created before the triggers, since they are attached to it.
 */
#include "transparent/schema_objects.h"

#include <fmt/format.h>

#include "transparent/introspection.h"

namespace rowpack {

// This and the other name functions return bare names; whoever puts one into SQL must quote it.
// For a table events with a column body they give _events_zstd, _body_dict and, from the latter,
// _body_dict_idx.
std::string backing_table_name(std::string_view table) { return fmt::format("_{}_zstd", table); }

std::string dict_id_column_name(std::string_view column) { return fmt::format("_{}_dict", column); }

std::string dict_id_index_name(std::string_view dict_column) {
  return fmt::format("{}_idx", dict_column);
}

std::string insert_trigger_name(std::string_view table) {
  return fmt::format("{}_insert_trigger", table);
}

std::string delete_trigger_name(std::string_view table) {
  return fmt::format("{}_delete_trigger", table);
}

// The column is part of the name because each visible column gets an update trigger of its own,
// and trigger names must differ.
std::string update_trigger_name(std::string_view table, std::string_view column) {
  return fmt::format("{}_update_{}_trigger", table, column);
}

// Compares every column it is given, without looking at is_primary_key, so the caller passes the
// key columns only. For a and b the result, quoting aside, is "old.a = a and old.b = b": old is
// the view's row, the bare name the backing table's column. An empty list gives an empty string,
// which is no valid condition after "where".
std::string row_match_condition(const std::vector<ColumnInfo>& primary_key) {
  std::vector<std::string> parts;
  parts.reserve(primary_key.size());
  for (const auto& c : primary_key) {
    std::string q = quote_identifier(c.name);
    parts.push_back(fmt::format("old.{} = {}", q, q));
  }
  return join(parts, " and ");
}

namespace {

// Dictionary-id columns are bookkeeping of the backing table; the view and
// the triggers never show or accept them.
bool visible(const ColumnInfo& c) { return !c.is_dict_id; }
// The visible check comes first, so a dictionary-id column is never treated as compressed, even
// with to_compress set.
bool compressed(const ColumnInfo& c) { return visible(c) && c.to_compress; }

// The text flag of zstd_decompress_col for a compressed column: only text and
// blob affinity store the values unchanged, anything else would make SQLite
// convert them before they reach the decompressor.
Result<int> text_flag(const ColumnInfo& c) {
  // By SQLite's affinity rules VARCHAR(20) is text and gives 1, a column declared without a type
  // is blob and gives 0, and INTEGER is refused.
  ColumnAffinity affinity = column_affinity(c.coltype);
  if (affinity == ColumnAffinity::Text) return 1;
  if (affinity == ColumnAffinity::Blob) return 0;
  return Error(fmt::format(
      "the to-compress column has type {} which has affinity {}, but affinity must be text or "
      "blob. See https://www.sqlite.org/datatype3.html#determination_of_column_affinity",
      c.coltype, to_string(affinity)));
}

}  // namespace

std::string drop_view_sql(std::string_view table) {
  return fmt::format("drop view {}", quote_identifier(table));
}

// For id, a compressed text column body and _body_dict, the select list is, quoting aside, "id,
// zstd_decompress_col(body, 1, _body_dict, true) as body". The first compressed column of
// unsuitable affinity ends the build with an error.
Result<std::string> view_sql(const std::vector<ColumnInfo>& columns, std::string_view table,
                             std::string_view backing) {
  std::vector<std::string> select;
  for (const auto& c : columns) {
    if (!visible(c)) continue;
    std::string col = quote_identifier(c.name);
    if (!compressed(c)) {
      select.push_back(std::move(col));
      continue;
    }
    ROWPACK_TRY_CTX(int flag, text_flag(c), "could not construct select in view");
    // The alias gives the view's column the original name; without it the column would not be
    // called what queries and the triggers' new and old expect.
    select.push_back(fmt::format("zstd_decompress_col({}, {}, {}, true) as {}", col, flag,
                                 quote_identifier(dict_id_column_name(c.name)), col));
  }
  return fmt::format(
      "\n        create view {} as\n            select {}\n            from {}\n        ",
      quote_identifier(table), join(select, ", "), quote_identifier(backing));
}

// Targets and values must match in number and order, as the insert pairs them by position. With id
// and a compressed body it reads, quoting aside, "insert into _events_zstd(id, body, _body_dict)
// select new.id, new.body as body, null as _body_dict".
std::string insert_trigger_sql(const std::vector<ColumnInfo>& columns, std::string_view table,
                               std::string_view backing) {
  std::vector<std::string> targets;
  std::vector<std::string> values;
  for (const auto& c : columns) {
    if (!visible(c)) continue;
    std::string col = quote_identifier(c.name);
    targets.push_back(col);
    if (compressed(c)) {
      std::string dictcol = quote_identifier(dict_id_column_name(c.name));
      targets.push_back(dictcol);
      // One string holding two select items, to balance the two targets added above. The id is a
      // literal null because the view does not show that column, so new has no value for it.
      values.push_back(fmt::format("new.{} as {}, null as {}", col, col, dictcol));
    } else {
      values.push_back(fmt::format("new.{}", col));
    }
  }
  return fmt::format(
      "\n        create trigger {}\n            instead of insert on {}\n            for each "
      "row\n            begin\n                insert into {}({}) select {};\n            "
      "end;\n        ",
      quote_identifier(insert_trigger_name(table)), quote_identifier(table),
      quote_identifier(backing), join(targets, ", "), join(values, ", "));
}

// The condition is pasted in as it stands, so it must be non-empty and already quoted, as
// row_match_condition returns it for a non-empty key.
std::string delete_trigger_sql(std::string_view table, std::string_view backing,
                               std::string_view condition) {
  return fmt::format(
      "\n        create trigger {}\n            instead of delete on {}\n            for each "
      "row\n            begin\n                delete from {} where {};\n            end;\n    "
      "    ",
      quote_identifier(delete_trigger_name(table)), quote_identifier(table),
      quote_identifier(backing), condition);
}

// Covers a single column, so an update that sets two columns fires two triggers, each writing its
// own. The column must be one that the view shows.
std::string update_trigger_sql(const ColumnInfo& column, std::string_view table,
                               std::string_view backing, std::string_view condition) {
  std::string col = quote_identifier(column.name);
  std::string assignments = fmt::format("{} = new.{}", col, col);
  if (compressed(column)) {
    // The new value is stored plain, so the old dictionary id has to go in the same update; left
    // in place, it would make the view decompress a value that was not compressed with it.
    assignments += fmt::format(", {} = null", quote_identifier(dict_id_column_name(column.name)));
  }
  return fmt::format(
      "\n            create trigger {}\n                instead of update of {} on {}\n      "
      "          for each row\n                begin\n                    update {} set {} "
      "where {};\n                end;\n            ",
      quote_identifier(update_trigger_name(table, column.name)), col, quote_identifier(table),
      quote_identifier(backing), assignments, condition);
}

// view_exists must reflect the database: the old view has to be dropped first because the new one
// takes its name, and "drop view" without "if exists" fails when there is none.
Status create_view(sqlite3* db, const std::vector<ColumnInfo>& columns, std::string_view table,
                   std::string_view backing, bool view_exists) {
  if (view_exists) {
    // Dropping the view drops its triggers too; they are all created anew.
    ROWPACK_CHECK_CTX(run_statement(db, drop_view_sql(table)), "Could not drop view");
  }
  ROWPACK_TRY(std::string sql, view_sql(columns, table, backing));
  ROWPACK_CHECK_CTX(run_statement(db, sql), "Could not create view");
  return ok_status();
}

Status create_insert_trigger(sqlite3* db, const std::vector<ColumnInfo>& columns,
                             std::string_view table, std::string_view backing) {
  ROWPACK_CHECK_CTX(run_statement(db, insert_trigger_sql(columns, table, backing)),
                    "Could not create insert trigger");
  return ok_status();
}

Status create_delete_trigger(sqlite3* db, std::string_view table, std::string_view backing,
                             std::string_view condition) {
  ROWPACK_CHECK_CTX(run_statement(db, delete_trigger_sql(table, backing, condition)),
                    "could not create delete trigger");
  return ok_status();
}

// Creates one trigger for each visible column, so id, body and _body_dict give two. The first
// failure ends the loop, and the triggers made before it are not removed here.
Status create_update_triggers(sqlite3* db, const std::vector<ColumnInfo>& columns,
                              std::string_view table, std::string_view backing,
                              std::string_view condition) {
  for (const auto& c : columns) {
    if (!visible(c)) continue;
    ROWPACK_CHECK_CTX(run_statement(db, update_trigger_sql(c, table, backing, condition)),
                      fmt::format("Could not create update of {} trigger", c.name));
  }
  return ok_status();
}

}  // namespace rowpack
