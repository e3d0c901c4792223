// rowpack compress: enables a column and compresses everything pending in it.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "columns.h"
#include "commands.h"
#include "common/text.h"
#include "database.h"
#include "messages.h"
#include "output.h"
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

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Whether a word of `expr` outside its string literals is a column of
// `source`; the words are read loosely, as an expression that does not
// parse cannot be read otherwise.
bool names_a_column(Database& db, const std::string& source, const std::string& expr) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  for (const char c : expr + " ") {
    if (quote != 0) {
      if (c == quote) quote = 0;
      if (quote != 0 && quote != '\'') word += c;  // a quoted identifier's text
      if (quote == 0 && !word.empty()) words.push_back(std::exchange(word, ""));
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
               static_cast<unsigned char>(c) >= 0x80) {
      word += c;
      continue;
    }
    if (!word.empty()) words.push_back(std::exchange(word, ""));
  }
  for (const std::string& w : words) {
    if (db.scalar("select count(*) from pragma_table_xinfo(?1) where name = ?2 collate nocase",
                  {source, w}) != "0") {
      return true;
    }
  }
  return false;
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
    std::string message = "--chooser " + expr + " is not a valid SQL expression on " + o.table +
                          ": " + sqlite3_errmsg(db.get());
    // `--chooser all` meant one group called all: the shell took the
    // quotes that would have made it an SQL string.
    if (!names_a_column(db, source, o.chooser)) {
      message += "; a constant group is written " + shell_word(sql_string(trimmed(o.chooser)));
    }
    throw Failure{message};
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
      say("note: --chooser %s returned NULL for the first row of %s; rows whose chooser "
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
  say_warning(line);
}

// A sample of the values a run is to compress, compressed as maintenance
// would without a dictionary: whether compression makes them larger, and
// how fast the level goes on this machine.
struct Sample {
  int64_t values = 0;
  int64_t bytes = 0;
  int64_t stored = 0;
  double seconds = 0;

  double ratio() const {
    return stored > 0 ? static_cast<double>(bytes) / static_cast<double>(stored) : 0;
  }
  double bytes_per_second() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }
};

// The first values of the column (the order they are stored in is as good
// as any, and reading them needs no scan), as many as make a fair
// measure of speed in a fraction of a second at the slowest level.
constexpr int64_t kSampleRows = 256;
constexpr int64_t kSampleBytes = 256 << 10;

// Without a dictionary each value is compressed on its own; with one,
// zstd searches the dictionary's bytes as well, which costs about as much
// as compressing the values joined into pieces of the dictionary's size
// (at level 19, several times the cost of the values alone): timed so, a
// sample says the speed without a dictionary to train first.
Sample measure_sample(Database& db, const std::string& source, const std::string& column,
                      const std::string& condition, int level, int64_t dictionary_bytes = 0) {
  const std::string col = quote_identifier(column);
  const std::string values =
      "(select v, n, sum(n) over (rows unbounded preceding) as upto from "
      "(select " +
      col + " as v, octet_length(" + col + ") as n from " + quote_identifier(source) + " where " +
      condition + " limit " + std::to_string(kSampleRows) +
      ")) where upto - n < ?2 + 0 and n <= ?2 + 0";
  const std::string pieces =
      dictionary_bytes > 0
          ? "(select group_concat(v, '') as v, sum(n) as n from (select v, n, (upto - n) / (?3 + "
            "0) as piece from " +
                values + ") group by piece)"
          : "(select v, n from " + values + ")";
  const auto start = Clock::now();
  const auto row = db.query(
      "select count(*), coalesce(sum(n), 0), coalesce(sum(octet_length(zstd_compress(v, ?1 + 0, "
      "null, 1))), 0) from " +
          pieces,
      {std::to_string(level), std::to_string(kSampleBytes), std::to_string(dictionary_bytes)})[0];
  Sample s{to_int(row[0]), to_int(row[1]), to_int(row[2]), 0};
  s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return s;
}

// A column that compression makes larger is refused, with the figure,
// unless --force: for a column without dictionaries the sample says what
// the whole will do. A chooser of its own may give the rows dictionaries,
// which a sample without one cannot judge.
void refuse_growth(const Options& o, const Sample& sample, const std::string& chooser) {
  if (o.force || chooser != no_dict_chooser() || sample.values == 0 || sample.ratio() >= 1) {
    return;
  }
  char figures[160];
  std::snprintf(figures, sizeof figures, "%s -> %s, %.2f\u00d7",
                human_bytes(static_cast<double>(sample.bytes)).c_str(),
                human_bytes(static_cast<double>(sample.stored)).c_str(), sample.ratio());
  throw Failure{o.table + "." + o.column + " would grow: its first " +
                std::to_string(sample.values) + " values compressed at level " +
                std::to_string(o.level) + " without a dictionary take more room than before (" +
                figures + "), and " +
                (o.chooser_given ? "--chooser " + shell_word(o.chooser) + " gives them none"
                                 : "the column holds too little for a dictionary") +
                "; nothing was changed (--force compresses it anyway)"};
}

// The fast level the announcement compares with.
constexpr int kFastLevel = 3;

int threads_for(const Options& o) {
  if (o.jobs > 0) return o.jobs;
  return static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxJobs));
}

// Said before the run starts (a long one is worth knowing of before, and
// a short one shows what to expect of a larger column): how long the run
// will take at the level, going by a sample compressed as the run will
// (with a dictionary's worth of history when it uses one), and at the fast
// level.
void announce_expected_time(Database& db, const Options& o, const std::string& source,
                            const std::string& condition, int level, int64_t pending_bytes,
                            int64_t dictionary_bytes, bool training) {
  if (o.quiet || pending_bytes <= 0) return;
  const Sample sample = measure_sample(db, source, o.column, condition, level, dictionary_bytes);
  if (sample.bytes_per_second() <= 0) return;
  const int threads = threads_for(o);
  const auto about = [](double t) {
    return t < 1 ? std::string("under a second") : "about " + duration_text(t);
  };
  const auto expected = [&](const Sample& at) {
    return about(static_cast<double>(pending_bytes) / (at.bytes_per_second() * threads));
  };
  std::string line = "compressing " + human_bytes(static_cast<double>(pending_bytes)) +
                     " at level " + std::to_string(level) + " takes " + expected(sample) + " on " +
                     std::to_string(threads) + (threads == 1 ? " thread" : " threads") +
                     (training ? ", after the dictionary's training" : "") + " (a sample went at " +
                     human_bytes(sample.bytes_per_second()) + "/s a thread)";
  if (level > kFastLevel) {
    const Sample fast =
        measure_sample(db, source, o.column, condition, kFastLevel, dictionary_bytes);
    if (fast.bytes_per_second() > 0) {
      line += "; at --level " + std::to_string(kFastLevel) + ", " + expected(fast);
    }
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The size of the dictionary a new column's rows will be compressed with:
// the whole column's, as the default chooser trains it (a chooser's groups
// get smaller ones); nothing without dictionaries.
int64_t expected_dictionary_bytes(const ColumnData& d, const std::string& chooser) {
  if (chooser == no_dict_chooser()) return 0;
  const auto plan = training_plan(TransparentCompressConfig{}, d.length, d.values);
  return plan ? plan->target : 0;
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
  bool enabled_here = false;
  if (existing) {
    if (table_is_gone(db, existing->table)) {
      throw Failure{o.table + "." + o.column + " has the configuration of a dropped table left; " +
                    "remove it with `" + decompress_command(o, *existing) + "` first"};
    }
    check_same_settings(o, *existing);
    say("%s.%s is already compressed; compressing pending rows\n", o.table.c_str(),
        o.column.c_str());
  } else {
    data = column_data(db, o);
    std::string why;
    if (data && o.chooser_given) check_chooser(db, o, data->source);
    if (data && !o.chooser_given) chooser = default_chooser(o, *data, why);
    if (chooser.empty()) chooser = no_dict_chooser();
    if (data) {
      const std::string condition = compressible_condition(
          quote_identifier(o.column), declared_affinity(db, data->source, o.column));
      if (chooser == no_dict_chooser() && !o.force) {
        refuse_growth(o, measure_sample(db, data->source, o.column, condition, o.level), chooser);
      }
      const int64_t dictionary_bytes = expected_dictionary_bytes(*data, chooser);
      announce_expected_time(db, o, data->source, condition, o.level, data->bytes, dictionary_bytes,
                             dictionary_bytes > 0);
    }
    before_enabling();
    if (const std::optional<Compressed> theirs = enable(db, o, chooser)) {
      check_same_settings(o, *theirs);
      say("%s.%s was enabled by another run meanwhile; compressing pending rows\n", o.table.c_str(),
          o.column.c_str());
    } else {
      enabled_here = true;
      if (!why.empty()) say("%s\n", why.c_str());
      say("enabled transparent compression of %s.%s (level %d, chooser %s)\n", o.table.c_str(),
          o.column.c_str(), o.level, chooser.c_str());
    }
  }
  const Compressed target = configuration_of(db, o).value_or(Compressed{});
  if (existing && !table_is_gone(db, target.table)) {
    const std::string backing = backing_table_name(target.table);
    const std::string condition = pending_condition(db, target);
    const int64_t pending_bytes =
        to_int(db.scalar("select coalesce(sum(octet_length(" + quote_identifier(target.column) +
                         ")), 0) from " + quote_identifier(backing) + " where " + condition));
    // The column's dictionaries so far tell the size of those to come.
    const int64_t dictionary_bytes =
        target.dict_chooser == no_dict_chooser() || !has_dict_table(db)
            ? 0
            : to_int(db.scalar("select cast(coalesce(avg(length(dict)), 0) as integer) from "
                               "_zstd_dicts where id > 0"));
    announce_expected_time(db, o, backing, condition, target.compression_level, pending_bytes,
                           dictionary_bytes, false);
  }
  const WorkOutcome work = run_slices(db, o, {target}, true);
  const int64_t left = report_pending(db, o, target, work, "");
  const std::string reclaimed = reclaim_and_report(db, o);
  const uintmax_t size_after = file_size(o.database);
  report_file_sizes(size_before, size_after);
  if (data) warn_about_little_gain(db, o, *data, chooser);
  const int exit_code = work.stalled && left > 0 ? kExitWorkRemains : 0;
  if (o.json) {
    JsonResult json("compress");
    json.text("table", target.table);
    json.text("column", target.column);
    json.boolean("enabled", enabled_here);
    json.number("level", target.compression_level);
    json.text("chooser", target.dict_chooser);
    json.number("rows_written", work.rows_written);
    json.number("rows_pending", pending_rows(db, target));
    json.number("rows_left", left);
    json.number("column_bytes_stored", stored_bytes(db, target));
    json.number("file_bytes_before", static_cast<int64_t>(size_before));
    json.number("file_bytes_after", static_cast<int64_t>(size_after));
    json.key("reclaimed_with");
    if (reclaimed.empty()) {
      json.writer().Null();
    } else {
      json.string(reclaimed);
    }
    write_trained(json, work.trained);
    json.boolean("work_remains", exit_code == kExitWorkRemains);
    json.print(exit_code);
  }
  return exit_code;
}

}  // namespace rowpack::cli
