#include "rules/view_trigger_sql.h"

#include <fmt/format.h>

#include "common/text.h"
#include "rules/names.h"

// SQLite stores the text of every CREATE VIEW and CREATE TRIGGER as given,
// and shows it in sqlite_master: the line feeds and indentation of the
// templates below are what users of a database see, and what earlier
// versions wrote, so they are kept byte for byte (the raw literals show them
// as they are stored; a template's last line is the indentation before its
// closing quote).

namespace rowpack {
namespace {

// Dictionary-id columns are bookkeeping of the backing table; the view and
// the triggers never show or accept them.
bool visible(const ColumnInfo& c) { return !c.is_dict_id; }
bool compressed(const ColumnInfo& c) { return visible(c) && c.to_compress; }

std::string string_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

bool is_binary_collation(std::string_view name) {
  return name.empty() || equal_ignoring_ascii_case(name, "binary");
}

// " collate `NOCASE`", or nothing for the default collation.
std::string collate_clause(const ColumnInfo& c) {
  if (is_binary_collation(c.collation)) return {};
  return " collate " + quote_identifier(c.collation);
}

std::vector<ColumnInfo> primary_key(const std::vector<ColumnInfo>& columns) {
  std::vector<ColumnInfo> key;
  for (const auto& c : columns) {
    if (c.is_primary_key) key.push_back(c);
  }
  return key;
}

// Key columns that may hold NULL: SQLite allows it in every primary-key
// column except the rowid's alias and NOT NULL ones.
std::vector<ColumnInfo> nullable_key_columns(const std::vector<ColumnInfo>& key,
                                             bool key_is_rowid) {
  std::vector<ColumnInfo> nullable;
  if (key_is_rowid) return nullable;
  for (const auto& c : key) {
    if (!c.not_null) nullable.push_back(c);
  }
  return nullable;
}

// The statement that refuses a write aimed at a key several rows share,
// followed by the indentation of the statement after it; empty when no key
// column can hold NULL (the key is then unique).
std::string ambiguous_key_guard(const TableShape& shape, std::string_view condition,
                                std::string_view indent) {
  const std::vector<ColumnInfo> nullable =
      nullable_key_columns(primary_key(shape.columns), shape.key_is_rowid);
  if (nullable.empty()) return {};
  std::vector<std::string> null_tests;
  null_tests.reserve(nullable.size());
  for (const auto& c : nullable) {
    null_tests.push_back(fmt::format("old.{} is null", quote_identifier(c.name)));
  }
  return fmt::format(
      "select raise(abort, {}) where ({}) and (select count(*) from {} where {}) > 1;\n{}",
      string_literal(ambiguous_key_message(shape.table, shape.backing)), join(null_tests, " or "),
      quote_identifier(shape.backing), condition, indent);
}

// The text flag of zstd_decompress_col for a compressed column: only text and
// blob affinity store the values unchanged, anything else would make SQLite
// convert them before they reach the decompressor.
Result<ColumnAffinity> checked_affinity(const ColumnInfo& c) {
  ColumnAffinity affinity = column_affinity(c.coltype);
  if (affinity == ColumnAffinity::Text || affinity == ColumnAffinity::Blob) return affinity;
  return Error(fmt::format(
      "the to-compress column has type {} which has affinity {}, but affinity must be text or "
      "blob. See https://www.sqlite.org/datatype3.html#determination_of_column_affinity",
      c.coltype, to_string(affinity)));
}

// The select expression of a compressed column. A function call has no
// affinity, so for a text column the call sits in a scalar subquery whose
// other arm is the stored column itself: such a subquery takes the affinity
// of its result column, and a value that was never compressed (a blob in a
// text column, say) comes back untouched.
Result<std::string> compressed_column_expression(const TableShape& shape, const ColumnInfo& c) {
  ROWPACK_ASSIGN_OR_RETURN(const ColumnAffinity affinity, checked_affinity(c));
  const std::string col = quote_identifier(c.name);
  const std::string dictcol = quote_identifier(dict_id_column_name(c.name));
  const std::string call =
      fmt::format("zstd_decompress_col({}, {}, {}, true, {}, {}, {})", col,
                  affinity == ColumnAffinity::Text ? 1 : 0, dictcol, string_literal(shape.db_tag),
                  string_literal(fmt::format("{}.{}", shape.table, c.name)),
                  quote_identifier(shape.rowid_alias));
  if (affinity == ColumnAffinity::Blob) {
    return fmt::format("{}{} as {}", call, collate_clause(c), col);
  }
  return fmt::format(
      "(select cast({} as text) where {} is not null union all select {} where {} is null){} as "
      "{}",
      call, dictcol, col, dictcol, collate_clause(c), col);
}

// The statement that ends each trigger: it tells the connection what the
// write changed, so that sqlite3_changes() and sqlite3_last_insert_rowid()
// read as after a write to a plain table.
std::string report_write(const TableShape& shape, bool inserts) {
  return fmt::format("select zstd_report_write({}, {});", string_literal(shape.table),
                     inserts ? 1 : 0);
}

// Before an update moves a row onto a key that another row holds: the
// report function refuses it for an UPDATE OR REPLACE, whose later steps
// would find rows by keys that earlier steps gave away.
std::string key_move_guard(const TableShape& shape, std::string_view indent) {
  std::vector<std::string> moved;
  std::vector<std::string> taken;
  for (const auto& c : primary_key(shape.columns)) {
    const std::string q = quote_identifier(c.name);
    moved.push_back(fmt::format("new.{0} is not old.{0}", q));
    taken.push_back(fmt::format("{0} is new.{0}", q));
  }
  return fmt::format(
      "select zstd_report_write({}, 2) where ({}) and exists (select 1 from {} where {});\n{}",
      string_literal(shape.table), join(moved, " or "), quote_identifier(shape.backing),
      join(taken, " and "), indent);
}

}  // namespace

std::string row_match_condition(const std::vector<ColumnInfo>& columns) {
  std::vector<std::string> parts;
  for (const auto& c : primary_key(columns)) {
    std::string q = quote_identifier(c.name);
    parts.push_back(fmt::format("old.{} is {}", q, q));
  }
  return join(parts, " and ");
}

std::string ambiguous_key_message(std::string_view table, std::string_view backing) {
  return fmt::format(
      "rowpack: several rows of {} share this primary key (it holds NULL), so the view cannot "
      "tell them apart; write to {} by rowid instead",
      table, backing);
}

std::string drop_view_sql(std::string_view table) {
  return fmt::format("drop view {}", quote_identifier(table));
}

Result<std::string> view_sql(const TableShape& shape) {
  std::vector<std::string> select;
  for (const auto& c : shape.columns) {
    if (!visible(c)) continue;
    if (!compressed(c)) {
      select.push_back(quote_identifier(c.name));
      continue;
    }
    ROWPACK_ASSIGN_OR_RETURN_CTX(std::string expression, compressed_column_expression(shape, c),
                                 "could not construct select in view");
    select.push_back(std::move(expression));
  }
  return fmt::format(R"(
        create view {} as
            select {}
            from {}
        )",
                     quote_identifier(shape.table), join(select, ", "),
                     quote_identifier(shape.backing));
}

std::string insert_trigger_sql(const TableShape& shape) {
  std::vector<std::string> targets;
  std::vector<std::string> values;
  for (const auto& c : shape.columns) {
    if (!visible(c)) continue;
    std::string col = quote_identifier(c.name);
    // The trigger names every column, so SQLite never applies a default
    // itself; a NOT NULL column left out would fail instead of getting it.
    std::string value = fmt::format("new.{}", col);
    if (c.not_null && c.default_value) {
      value = fmt::format("coalesce(new.{}, ({}))", col, *c.default_value);
    }
    targets.push_back(col);
    if (compressed(c)) {
      std::string dictcol = quote_identifier(dict_id_column_name(c.name));
      targets.push_back(dictcol);
      values.push_back(fmt::format("{} as {}, null as {}", value, col, dictcol));
    } else {
      values.push_back(std::move(value));
    }
  }
  return fmt::format(R"(
        create trigger {}
            instead of insert on {}
            for each row
            begin
                {};
                insert into {}({}) select {};
                {}
            end;
        )",
                     quote_identifier(insert_trigger_name(shape.table)),
                     quote_identifier(shape.table), kWriteBeginsStep,
                     quote_identifier(shape.backing), join(targets, ", "), join(values, ", "),
                     report_write(shape, true));
}

std::string delete_trigger_sql(const TableShape& shape) {
  const std::string condition = row_match_condition(shape.columns);
  return fmt::format(R"(
        create trigger {}
            instead of delete on {}
            for each row
            begin
                {};
                {}delete from {} where {};
                {}
            end;
        )",
                     quote_identifier(delete_trigger_name(shape.table)),
                     quote_identifier(shape.table), kWriteBeginsStep,
                     ambiguous_key_guard(shape, condition, "                "),
                     quote_identifier(shape.backing), condition, report_write(shape, false));
}

// One trigger for every UPDATE, whatever columns it sets: with one trigger
// per column, each matched the row by its old key, so once the key's own
// trigger had moved the row the others found nothing. A compressed value
// that the UPDATE leaves as it was (same type, same bytes) keeps its stored
// form; any other becomes pending again.
std::string update_trigger_sql(const TableShape& shape) {
  std::vector<std::string> assignments;
  for (const auto& c : shape.columns) {
    if (!visible(c)) continue;
    std::string col = quote_identifier(c.name);
    if (!compressed(c)) {
      assignments.push_back(fmt::format("{} = new.{}", col, col));
      continue;
    }
    std::string dictcol = quote_identifier(dict_id_column_name(c.name));
    std::string unchanged =
        fmt::format("typeof(new.{0}) = typeof(old.{0}) and new.{0} = old.{0} collate binary", col);
    assignments.push_back(
        fmt::format("{0} = case when {1} then {0} else new.{0} end, {2} = case when {1} then {2} "
                    "else null end",
                    col, unchanged, dictcol));
  }
  const std::string condition = row_match_condition(shape.columns);
  return fmt::format(R"(
            create trigger {}
                instead of update on {}
                for each row
                begin
                    {};
                    {}{}update {} set {} where {};
                    {}
                end;
            )",
                     quote_identifier(update_trigger_name(shape.table)),
                     quote_identifier(shape.table), kWriteBeginsStep,
                     ambiguous_key_guard(shape, condition, "                    "),
                     key_move_guard(shape, "                    "), quote_identifier(shape.backing),
                     join(assignments, ", "), condition, report_write(shape, false));
}

}  // namespace rowpack
