/*
 * Reads a compressed database's own tables through plain SQL and predicts from them what
 * maintenance will do next. Configuration rows become settings, the settings give a condition for
 * pending rows, and those rows, grouped by the chooser's result, are each given a fate that ends
 * up as lines of text for the user. No state is kept between calls: what is known comes from the
 * database at that moment, so tables that may not exist yet are looked up before a query names
 * them. The decisions on training and drift are left to the shared rules, so that the forecast
 * follows the same thresholds.
 */
#include "columns.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "common/text.h"
#include "common/utf8.h"
#include "messages.h"
#include "rules/maintenance_dicts.h"
#include "rules/names.h"

namespace rowpack::cli {

// A database without _zstd_configs has no compressed columns, which gives an empty list and no
// error. The count is compared as text because scalar() returns text.
std::vector<Compressed> compressed_columns(Database& db) {
  if (db.scalar("select count(*) from sqlite_master where name = '_zstd_configs'") == "0") {
    return {};
  }
  std::vector<Compressed> out;
  for (auto& row : db.query("select id, config from _zstd_configs order by id")) {
    // Read as maintenance reads it; a row it skips, the command skips too.
    auto read = parse_config(row[1].value_or(""));
    if (!read.ok()) {
      std::fprintf(stderr,
                   "rowpack: configuration row %s of _zstd_configs cannot be read, skipping it: "
                   "%s\n",
                   row[0].value_or("?").c_str(), read.error().chain_text().c_str());
      continue;
    }
    out.emplace_back(std::move(read).value());
  }
  return out;
}

// Corrects the spelling in two passes: first from the configurations, then from the schema, which
// has the last word. With a configuration for Docs and DOCS given, the first pass yields Docs even
// when no such table is left. A name that neither pass finds is returned as it was given.
Options with_declared_names(Database& db, const Options& given) {
  Options o = given;
  for (const Compressed& c : compressed_columns(db)) {
    if (!equal_ignoring_ascii_case(c.table, o.table)) continue;
    o.table = c.table;
    if (equal_ignoring_ascii_case(c.column, o.column)) o.column = c.column;
  }
  // The comparison name = ?1 is 1 for an exact spelling and 0 otherwise, so descending order puts
  // an exact match ahead of one that differs in case.
  const std::string table = db.scalar(
      "select name from sqlite_master where type in ('table', 'view') and name = ?1 collate "
      "nocase order by name = ?1 desc limit 1",
      {o.table});
  // Without a table in the schema there are no columns to look up, so the spelling taken from a
  // configuration stands.
  if (table.empty()) return o;
  o.table = table;
  if (o.column.empty()) return o;
  // table_xinfo also lists generated and hidden columns, which table_info would leave out.
  const std::string column = db.scalar(
      "select name from pragma_table_xinfo(?1) where name = ?2 collate nocase order by name = ?2 "
      "desc limit 1",
      {o.table, o.column});
  if (!column.empty()) o.column = column;
  return o;
}

// Looks at the backing table and not at the name the user knows: a view left behind without its
// backing table counts as gone, and so does another kind of object under the backing name.
bool table_is_gone(Database& db, const std::string& table) {
  return db.object_type(backing_table_name(table)) != "table";
}

std::string decompress_command(const Options& o, const Compressed& c) {
  return "rowpack decompress " + shell_word(o.database) + " " + shell_word(c.table) + " " +
         shell_word(c.column);
}

ColumnAffinity declared_affinity(Database& db, const std::string& table,
                                 const std::string& column) {
  return column_affinity(db.scalar(
      "select type from pragma_table_xinfo(?1) where name = ?2 collate nocase", {table, column}));
}

// A null dictionary id marks a value not compressed yet. The result is a bare conjunction without
// outer parentheses: it can follow "where" directly, but must be wrapped before it is joined with
// "or".
std::string pending_condition(Database& db, const Compressed& c) {
  return quote_identifier(dict_id_column_name(c.column)) + " is null and " +
         compressible_condition(quote_identifier(c.column),
                                declared_affinity(db, backing_table_name(c.table), c.column));
}

int64_t pending_rows(Database& db, const Compressed& c) {
  return to_int(db.scalar("select count(*) from " + quote_identifier(backing_table_name(c.table)) +
                          " where " + pending_condition(db, c)));
}

// Covers the whole column, compressed and pending values alike. sum() over no rows, or over
// nothing but NULLs, is NULL, which coalesce turns into 0.
int64_t stored_bytes(Database& db, const Compressed& c) {
  return to_int(db.scalar("select coalesce(sum(octet_length(" + quote_identifier(c.column) +
                          ")), 0) from " + quote_identifier(backing_table_name(c.table))));
}

bool has_dict_table(Database& db) {
  return db.scalar("select count(*) from sqlite_master where name = '_zstd_dicts'") != "0";
}

bool has_group_dict_table(Database& db) {
  return db.scalar("select count(*) from sqlite_master where name = '_zstd_group_dicts'") != "0";
}

// The shared rule is told which of the two tables exist. The call needs its namespace:
// unqualified, the name would find this function and not the rule.
std::string maintenance_dict_condition(Database& db) {
  const bool recorded = db.scalar("select count(*) from sqlite_master where name = ?1",
                                  {std::string(kMaintenanceDictsTable)}) != "0";
  return rowpack::maintenance_dict_condition(recorded, has_group_dict_table(db));
}

// The inner join means that a group row whose dictionary has been deleted does not count as having
// one.
bool has_dictionary(Database& db, const std::string& key) {
  if (!db.scalar("select id from _zstd_dicts where chooser_key = ?1", {key}).empty()) return true;
  // A group retrained and cleaned up may have only its current dictionary.
  return has_group_dict_table(db) &&
         !db.scalar(
                "select d.id from _zstd_group_dicts as g join _zstd_dicts as d on d.id = "
                "g.dict_id where g.chooser_key = ?1",
                {key})
              .empty();
}

namespace {

// The fields of a group's record, in DictRecord's order after trained_at.
constexpr std::array<std::string_view, 4> kRecordFields = {"base_before", "base_after",
                                                           "recent_before", "recent_after"};
// The field `name` as selected by group_dictionary: its type, then its
// value as quote() gives it (a whole number's digits, for a number), cut
// short where a whole blob or page of text would hide the warning it is in.
std::string typed_field(std::string_view name) {
  // Yields two result columns, so a reader of the row must advance by two for each field. It
  // expects the group table under the alias g. The cut at 40 never touches a whole number, since
  // the longest, -9223372036854775808, has 20 characters.
  const std::string quoted = "quote(g." + std::string(name) + ")";
  return "typeof(g." + std::string(name) + "), case when length(" + quoted + ") > 40 then substr(" +
         quoted + ", 1, 40) || '\u2026' else " + quoted + " end";
}

// Besides returning nothing for a value of another type, this notes the field in d.unreadable. A
// real 1.5 or a text '12' is refused even though digits could be read from it.
std::optional<int64_t> whole_number(const std::optional<std::string>& type,
                                    const std::optional<std::string>& quoted, std::string_view name,
                                    GroupDictionary& d) {
  if (type == "integer") return to_int(quoted);
  d.unreadable.push_back({std::string(name), quoted.value_or("NULL")});
  return std::nullopt;
}

}  // namespace

// The row in the group table wins; the dictionary's own chooser_key is tried only when that table
// is missing or has no row for the key. The key [nodict] stands for compression without a
// dictionary, so it has none to find.
std::optional<GroupDictionary> group_dictionary(Database& db, const std::string& key) {
  if (key == "[nodict]" || !has_dict_table(db)) return std::nullopt;
  if (has_group_dict_table(db)) {
    // As the extension finds it: the group table's, while it exists. The
    // fields are read by type, as the extension reads them: a text such as
    // '2024-01-01' is no number of seconds, whatever digits it starts with.
    std::string fields = typed_field("trained_at");
    for (std::string_view name : kRecordFields) fields += ", " + typed_field(name);
    auto rows = db.query("select d.id, length(d.dict), " + fields +
                             " from _zstd_group_dicts as g join _zstd_dicts as d on d.id = "
                             "g.dict_id where g.chooser_key = ?1",
                         {key});
    if (!rows.empty()) {
      const auto& r = rows[0];
      GroupDictionary d{to_int(r[0]), to_int(r[1]), std::nullopt, std::nullopt, {}};
      // A NULL here means that the time is unknown and is not reported as unreadable, unlike a
      // NULL in one of the record's fields.
      if (r[2] != "null") d.trained_at = whole_number(r[2], r[3], "trained_at", d);
      std::array<std::optional<int64_t>, kRecordFields.size()> record;
      // Columns 0 to 3 hold the id, the size and the pair for trained_at, so field i has its type
      // at 4 + 2i and its value at 5 + 2i; recent_after, with i = 3, is read from 10 and 11. The
      // loop goes on after a bad field so that each one is listed.
      for (size_t i = 0; i < kRecordFields.size(); ++i) {
        record[i] = whole_number(r[4 + 2 * i], r[5 + 2 * i], kRecordFields[i], d);
      }
      // The record is kept whole or not at all. It is filled by position, so the order of
      // kRecordFields must stay that of DictRecord.
      if (std::all_of(record.begin(), record.end(), [](const auto& v) { return v.has_value(); })) {
        d.record = DictRecord{*record[0], *record[1], *record[2], *record[3]};
      }
      return d;
    }
  }
  auto rows = db.query("select id, length(dict) from _zstd_dicts where chooser_key = ?1", {key});
  if (rows.empty()) return std::nullopt;
  // Found by key alone, the dictionary carries no record, so retraining_may_be_due passes over its
  // group.
  return GroupDictionary{to_int(rows[0][0]), to_int(rows[0][1]), std::nullopt, std::nullopt, {}};
}

bool retraining_may_be_due(Database& db, const Compressed& c, const std::vector<Group>& pending) {
  // Written as a negation so that a threshold that is not a number turns retraining off as well,
  // just as zero or a negative one does.
  if (!(c.drift_threshold > 0) || !has_dict_table(db) || !has_group_dict_table(db)) return false;
  for (const Group& g : pending) {
    if (g.fate != Group::Fate::HasDict || !g.key) continue;
    const std::optional<GroupDictionary> d = group_dictionary(db, *g.key);
    if (!d || !d->record) continue;
    const int64_t window = drift_window_bytes(c, d->bytes);
    if (check_drift(c, *d->record, window) == DriftCheck::kDrifted) return true;
    // The baseline must fill a window as well as the pending rows. With a window of 1,000,000 and
    // a baseline of 1,200,000, a pending length of 900,000 is not enough, while 1,000,000 is.
    if (d->record->base_before >= window && g.length >= window) return true;
  }
  return false;
}

Groups pending_groups(Database& db, const Compressed& c) {
  Groups out;
  std::vector<Database::Row> rows;
  try {
    // A number names its group by its text, as maintenance reads it; a
    // blob names none. The lengths are taken before grouping: merged into
    // the grouping query (as SQLite would, but for the LIMIT), the sorter
    // would carry every value, and take seconds on a large column, while
    // in rollback-journal mode an application's commit waits for the read.
    const std::string col = quote_identifier(c.column);
    // The chooser is an SQL expression, so it goes in parenthesised and unquoted. The number 7 and
    // the text '7' fall into one group. NULL and blob keys both have NULL in the first column, and
    // grouping by the second as well keeps them apart. A limit of -1 drops no rows.
    rows = db.query(
        "select case when typeof(k) = 'blob' then null else cast(k as text) end, typeof(k) = "
        "'blob', count(*), sum(characters), sum(bytes) from (select (" +
        c.dict_chooser + ") as k, length(" + col + ") as characters, octet_length(" + col +
        ") as bytes from " + quote_identifier(backing_table_name(c.table)) + " where " +
        pending_condition(db, c) + " limit -1) group by 1, 2");
  } catch (const Failure& f) {
    out.failure = f.message;
    return out;
  }
  const bool have_dicts = has_dict_table(db);
  for (auto& row : rows) {
    Group g{row[0], to_int(row[2]), to_int(row[3]), to_int(row[4])};
    // Text that is not UTF-8 names no group either, as maintenance reads it.
    if (to_int(row[1]) != 0 || (g.key && utf8_error(*g.key))) {
      g.fate = Group::Fate::Unusable;
    } else if (!g.key) {
      g.fate = Group::Fate::NullKey;
    } else if (*g.key == kNoDictKey) {
      g.fate = Group::Fate::NoDict;
    } else if (have_dicts && has_dictionary(db, *g.key)) {
      g.fate = Group::Fate::HasDict;
    } else if (const auto plan = training_plan(c, g.length, g.rows)) {
      g.fate = Group::Fate::WillTrain;
      g.samples = plan->drawn;
    } else {
      g.fate = Group::Fate::TooSmall;
    }
    out.groups.push_back(std::move(g));
  }
  return out;
}

// NoDict counts as compressible, since such values are compressed without a dictionary.
bool compressible(const Group& g) {
  return g.fate != Group::Fate::NullKey && g.fate != Group::Fate::Unusable &&
         g.fate != Group::Fate::TooSmall;
}

Explanation explain_pending(Database& db, const Compressed& c, After after, const Options& o) {
  Explanation e;
  const Groups found = pending_groups(db, c);
  if (!found.failure.empty()) {
    // pending_rows never evaluates the chooser, so the count still works when the grouping query
    // has failed. The compressible count stays 0 here.
    e.lines.push_back(
        std::to_string(pending_rows(db, c)) +
        " rows stay uncompressed: the chooser fails on some of them: " + found.failure);
    return e;
  }
  int64_t null_rows = 0, unusable_rows = 0, small_rows = 0, small_groups = 0;
  // Points into found.groups, which is not changed afterwards. A group becomes TooSmall only with
  // a key set, so the key can be read without a test below.
  const Group* largest_small = nullptr;
  for (const Group& g : found.groups) {
    if (g.fate == Group::Fate::NullKey) {
      null_rows += g.rows;
    } else if (g.fate == Group::Fate::Unusable) {
      unusable_rows += g.rows;
    } else if (g.fate == Group::Fate::TooSmall) {
      small_rows += g.rows;
      ++small_groups;
      if (largest_small == nullptr || g.length > largest_small->length) largest_small = &g;
    } else {
      e.compressible += g.rows;
    }
  }
  // Reused for each message; emplace_back copies the text out before the next one overwrites it. A
  // long group name is cut at 511 characters and cannot overrun the buffer.
  char line[512];
  if (null_rows > 0) {
    std::snprintf(line, sizeof line, "%lld rows stay uncompressed: their chooser value is NULL",
                  static_cast<long long>(null_rows));
    e.lines.emplace_back(line);
  }
  if (unusable_rows > 0) {
    std::snprintf(line, sizeof line,
                  "%lld rows stay uncompressed: their chooser value is a blob or text that is "
                  "not valid UTF-8, which names no group",
                  static_cast<long long>(unusable_rows));
    e.lines.emplace_back(line);
  }
  if (small_rows > 0) {
    const std::string needed = human_bytes(bytes_for_a_dictionary(c));
    const std::string largest = human_bytes(static_cast<double>(largest_small->length));
    if (small_groups == 1) {
      std::snprintf(line, sizeof line,
                    "%lld rows stay uncompressed until their group grows: '%s' holds %s, too "
                    "little to train a dictionary (%s)",
                    static_cast<long long>(small_rows), largest_small->key->c_str(),
                    largest.c_str(), needed.c_str());
    } else {
      std::snprintf(line, sizeof line,
                    "%lld rows stay uncompressed until their groups grow: %lld groups hold too "
                    "little to train a dictionary (%s each; the largest, '%s', holds %s)",
                    static_cast<long long>(small_rows), static_cast<long long>(small_groups),
                    needed.c_str(), largest_small->key->c_str(), largest.c_str());
    }
    e.lines.emplace_back(line);
  }
  // These rows could have been compressed, so the reason comes from how the caller's run ended and
  // not from the groups. With 300 rows under [nodict] and 5 under NULL, the result is two lines
  // and a compressible count of 300.
  if (e.compressible > 0) {
    const auto rows = static_cast<long long>(e.compressible);
    switch (after) {
      case After::Stalled:
        std::snprintf(line, sizeof line,
                      "%lld rows were not reached: each slice's time limit (%gs) ran out before "
                      "them; give a larger --time-limit",
                      rows, o.time_limit);
        break;
      case After::TimeUp:
        std::snprintf(line, sizeof line,
                      "%lld rows wait for the next maintenance run: the time limit (%gs) ran out",
                      rows, o.time_limit);
        break;
      case After::Done:
        std::snprintf(line, sizeof line,
                      "%lld rows wait for the next maintenance run (written meanwhile, or "
                      "skipped by maintenance: -v shows why)",
                      rows);
        break;
      case After::Status:
        std::snprintf(line, sizeof line, "%lld rows wait for the next maintenance run", rows);
        break;
    }
    e.lines.emplace_back(line);
  }
  return e;
}

}  // namespace rowpack::cli
