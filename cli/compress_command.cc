// rowpack compress: enables a column and compresses everything pending in it.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "columns.h"
#include "commands.h"
#include "common/text.h"
#include "database.h"
#include "messages.h"
#include "rules/names.h"
#include "slices.h"

namespace rowpack::cli {

namespace {

// The chooser that puts every row in the placeholder group.
std::string no_dict_chooser() { return sql_string(std::string(kNoDictKey)); }

// A second compress of a column continues its maintenance; settings that
// differ from the stored ones would silently not apply, so they are refused.
void check_same_settings(const Options& o, const Compressed& c) {
  std::string asked;
  if (o.level_given && o.level != c.compression_level) {
    asked += " --level " + std::to_string(o.level);
  }
  if (o.chooser_given && o.chooser != c.dict_chooser) {
    asked += " --chooser " + shell_word(o.chooser);
  }
  if (asked.empty()) return;
  throw Failure{c.table + "." + c.column + " is already compressed with --level " +
                std::to_string(c.compression_level) + " --chooser " + shell_word(c.dict_chooser) +
                ", not" + asked + "; to change its settings, undo it with `" +
                decompress_command(o, c) + "` and compress it again"};
}

// What the column to enable holds: the values maintenance will compress.
struct ColumnData {
  std::string source;  // the table, or its backing table when other columns are compressed
  int64_t values = 0;
  int64_t length = 0;  // as maintenance measures groups
  int64_t bytes = 0;
};

std::optional<ColumnData> column_data(Database& db, const Options& o) {
  ColumnData d;
  const std::string type = db.object_type(o.table);
  if (type == "view" && db.object_type(backing_table_name(o.table)) == "table") {
    d.source = backing_table_name(o.table);
  } else if (type == "table") {
    d.source = o.table;
  } else {
    return std::nullopt;  // enabling says what is wrong
  }
  if (db.scalar("select count(*) from pragma_table_xinfo(?1) where name = ?2 collate nocase",
                {d.source, o.column}) == "0") {
    return std::nullopt;
  }
  const std::string col = quote_identifier(o.column);
  auto row = db.query("select count(*), sum(length(" + col + ")), sum(octet_length(" + col +
                      ")) from " + quote_identifier(d.source) + " where " +
                      compressible_condition(col, declared_affinity(db, d.source, o.column)))[0];
  d.values = to_int(row[0]);
  d.length = to_int(row[1]);
  d.bytes = to_int(row[2]);
  return d;
}

// The extension's own check of the chooser answers with advice for writing
// it inside JSON inside SQL; a command-line user needs to know what the
// expression did on their table.
void check_chooser(Database& db, const Options& o, const std::string& source) {
  const std::string expr = shell_word(o.chooser);
  const std::string sql =
      "select (" + o.chooser + ") from " + quote_identifier(source) + " limit 1";
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, &tail) != SQLITE_OK) {
    throw Failure{"--chooser " + expr + " is not a valid SQL expression on " + o.table + ": " +
                  sqlite3_errmsg(db.get())};
  }
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw);
  if (raw == nullptr || std::string(tail).find_first_not_of(" \t\r\n") != std::string::npos) {
    throw Failure{"--chooser " + expr + " is not a single SQL expression"};
  }
  if (sqlite3_bind_parameter_count(raw) != 0) {
    throw Failure{"--chooser " + expr + " must not contain SQL parameters"};
  }
  const int rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return;  // an empty table cannot tell
  if (rc != SQLITE_ROW) {
    throw Failure{"--chooser " + expr + " fails on the first row of " + o.table + ": " +
                  sqlite3_errmsg(db.get())};
  }
  switch (sqlite3_column_type(raw, 0)) {
    case SQLITE_TEXT:
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return;  // a number names its group by its text
    case SQLITE_NULL:
      // NULL is how a chooser leaves rows out (images, say): said, not refused.
      std::printf(
          "note: --chooser %s returned NULL for the first row of %s; rows whose chooser "
          "value is NULL stay uncompressed (to give them a group: --chooser %s)\n",
          expr.c_str(), o.table.c_str(),
          shell_word("coalesce(" + o.chooser + ", 'other')").c_str());
      return;
    default:
      throw Failure{"--chooser " + expr + " returned a blob for the first row of " + o.table +
                    ", but a group name is text or a number: e.g. --chooser " +
                    shell_word("hex(" + o.chooser + ")")};
  }
}

std::optional<Compressed> configuration_of(Database& db, const Options& o) {
  for (const auto& c : compressed_columns(db)) {
    if (c.table == o.table && c.column == o.column) return c;
  }
  return std::nullopt;
}

// Enabling runs its own deferred transaction, which another connection's
// write can make fail at once with "database is locked" (the busy timeout
// does not apply to a read that turns into a write); nothing is left of a
// failed attempt, so it is tried again for as long as the busy timeout.
// The enabling cannot share a transaction with the command's own look at
// the column, so a run started at the same moment as another (cron beside
// a user, say) may find the column enabled by the other when it enables
// it: the configuration the column has then is returned, for this run to
// carry on with as with a column it found enabled. Nothing: this run
// enabled it.
std::optional<Compressed> enable(Database& db, const Options& o, const std::string& chooser) {
  const auto give_up = Clock::now() + std::chrono::milliseconds(o.busy_timeout_ms);
  for (;;) {
    try {
      db.query(
          "select zstd_enable_transparent(json_object('table', ?1, 'column', ?2, "
          "'compression_level', ?3 + 0, 'dict_chooser', ?4, "
          "'incremental_compression_step_bytes', ?5 + 0))",
          {o.table, o.column, std::to_string(o.level), chooser, std::to_string(kChunkBytes)});
      let_writers_in();
      return std::nullopt;
    } catch (Failure& f) {
      if (!f.busy) {
        // Whatever the words of the refusal: a configuration that this
        // command reads means the column is enabled (enabling is one
        // transaction). One that it cannot read is no column to go on with.
        if (auto enabled_meanwhile = configuration_of(db, o)) return enabled_meanwhile;
        throw;
      }
      if (Clock::now() >= give_up) {
        f.message += busy_advice(o);
        throw;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Without --chooser: one dictionary for the whole column when it holds
// enough data to train one under the configuration's defaults, none
// otherwise. The key names the column, since dictionaries are found by key
// across all tables and another column's dictionary would fit badly.
std::string default_chooser(const Options& o, const ColumnData& d, std::string& why) {
  const TransparentCompressConfig defaults;
  const std::string needed = human_bytes(bytes_for_a_dictionary(defaults));
  const std::string holds = human_bytes(static_cast<double>(d.length));
  if (training_plan(defaults, d.length, d.values)) {
    std::string chooser = sql_string(o.table + "." + o.column);
    why = "no --chooser given: one dictionary for the whole column (chooser " + chooser +
          "), since it holds " + holds + " to compress and a dictionary needs " + needed;
    return chooser;
  }
  why = "no --chooser given: compressing without a dictionary (chooser " + no_dict_chooser() +
        "), since the "
        "column holds only " +
        holds + " to compress and a dictionary needs " + needed;
  return no_dict_chooser();
}

// Said when the column shrank by less than this.
constexpr double kLittleGain = 1.1;

void warn_about_little_gain(Database& db, const Options& o, const ColumnData& d,
                            const std::string& chooser) {
  if (d.bytes == 0) return;
  const int64_t stored =
      to_int(db.scalar("select sum(octet_length(" + quote_identifier(o.column) + ")) from " +
                       quote_identifier(backing_table_name(o.table)) + " where " +
                       quote_identifier(dict_id_column_name(o.column)) + " is not null"));
  if (stored <= 0) return;
  const double ratio = static_cast<double>(d.bytes) / static_cast<double>(stored);
  if (ratio >= kLittleGain) return;
  char line[512];
  const int64_t average = d.values > 0 ? d.bytes / d.values : 0;
  if (chooser == no_dict_chooser() && average < 200) {
    std::snprintf(line, sizeof line,
                  "warning: %s.%s gains little (%.2f\u00d7): its values are small (%s on "
                  "average), too small to compress on their own, and the column holds too "
                  "little for a dictionary",
                  o.table.c_str(), o.column.c_str(), ratio,
                  human_bytes(static_cast<double>(average)).c_str());
  } else {
    std::snprintf(line, sizeof line,
                  "warning: %s.%s gains little (%.2f\u00d7): its values look compressed "
                  "already (or random), which compression cannot shrink",
                  o.table.c_str(), o.column.c_str(), ratio);
  }
  std::printf("%s\n", line);
}

}  // namespace

int run_compress(const Options& given) {
  return run_compress(given, [] {});
}

int run_compress(const Options& given, const std::function<void()>& before_enabling) {
  Database db(given.database, given.busy_timeout_ms);
  const Options o = with_declared_names(db, given);
  uintmax_t size_before = file_size(o.database);
  std::optional<Compressed> existing = configuration_of(db, o);
  std::optional<ColumnData> data;
  std::string chooser = o.chooser;
  if (existing) {
    if (table_is_gone(db, existing->table)) {
      throw Failure{o.table + "." + o.column + " has the configuration of a dropped table left; " +
                    "remove it with `" + decompress_command(o, *existing) + "` first"};
    }
    check_same_settings(o, *existing);
    std::printf("%s.%s is already compressed; compressing pending rows\n", o.table.c_str(),
                o.column.c_str());
  } else {
    data = column_data(db, o);
    std::string why;
    if (data && o.chooser_given) check_chooser(db, o, data->source);
    if (data && !o.chooser_given) chooser = default_chooser(o, *data, why);
    if (chooser.empty()) chooser = no_dict_chooser();
    before_enabling();
    if (const std::optional<Compressed> theirs = enable(db, o, chooser)) {
      check_same_settings(o, *theirs);
      std::printf("%s.%s was enabled by another run meanwhile; compressing pending rows\n",
                  o.table.c_str(), o.column.c_str());
    } else {
      if (!why.empty()) std::printf("%s\n", why.c_str());
      std::printf("enabled transparent compression of %s.%s (level %d, chooser %s)\n",
                  o.table.c_str(), o.column.c_str(), o.level, chooser.c_str());
    }
  }
  const Compressed target = configuration_of(db, o).value_or(Compressed{});
  const WorkOutcome work = run_slices(db, o, {target}, true);
  const int64_t left = report_pending(db, o, target, work, "");
  reclaim_and_report(db, o);
  report_file_sizes(size_before, file_size(o.database));
  if (data) warn_about_little_gain(db, o, *data, chooser);
  return work.stalled && left > 0 ? kExitWorkRemains : 0;
}

}  // namespace rowpack::cli
