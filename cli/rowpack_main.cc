// The rowpack command: enables and runs transparent compression on a user's
// database through the extension's own SQL functions, as any host would.
#include <sqlite3.h>
#include <unistd.h>
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "options.h"
#include "transparent/names.h"

namespace rowpack::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitWorkRemains = 10;

struct Failure {
  std::string message;
};

// The extension's errors carry a chain of causes; users get the outermost
// message and the innermost cause, which together say what and why.
std::string short_error(const std::string& chain) {
  const std::string marker = "\n\nCaused by:";
  size_t at = chain.find(marker);
  if (at == std::string::npos) return chain;
  std::string outer = chain.substr(0, at);
  std::string causes = chain.substr(at + marker.size());
  size_t last = causes.rfind('\n');
  std::string inner = causes.substr(last == std::string::npos ? 0 : last + 1);
  size_t text = inner.find_first_not_of(' ');
  inner = inner.substr(text == std::string::npos ? 0 : text);
  if (inner.size() > 3 && inner[1] == ':' && inner[2] == ' ') inner = inner.substr(3);
  return outer + ": " + inner;
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

class Database {
 public:
  explicit Database(const std::string& path) {
    if (!fs::exists(path)) throw Failure{"no such database file: " + path};
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) throw Failure{"cannot open " + path + ": " + sqlite3_errmsg(raw)};
    sqlite3_busy_timeout(raw, 5000);
    // Only this connection may load extensions, and only through the C API.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    char* err = nullptr;
    std::string ext = extension_path();
    if (sqlite3_load_extension(raw, ext.c_str(), "sqlite3_rowpack_init", &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      throw Failure{"cannot load the rowpack extension from " + ext + ": " + msg};
    }
    // Probe: a file that is not a database fails here, not halfway through.
    query("select count(*) from sqlite_master");
  }

  sqlite3* get() const { return db_.get(); }

  using Row = std::vector<std::optional<std::string>>;

  std::vector<Row> query(const std::string& sql, const std::vector<std::string>& params = {}) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      throw Failure{short_error(sqlite3_errmsg(db_.get()))};
    }
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw);
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(raw, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(raw); ++c) {
        const unsigned char* t = sqlite3_column_text(raw, c);
        row.push_back(t ? std::optional<std::string>(reinterpret_cast<const char*>(t))
                        : std::nullopt);
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) throw Failure{short_error(sqlite3_errmsg(db_.get()))};
    return rows;
  }

  std::string scalar(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto rows = query(sql, params);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return "";
    return *rows[0][0];
  }

  void exec(const std::string& sql) { query(sql); }

  // "table", "view" or "" for no such object. Exact names, as the
  // extension looks them up.
  std::string object_type(const std::string& name) {
    return scalar("select type from sqlite_master where name = ?1 and type in ('table', 'view')",
                  {name});
  }

 private:
  // Beside the program; SQLite adds the file suffix and derives the entry
  // point from the name.
  static std::string extension_path() {
    if (const char* env = std::getenv("ROWPACK_EXTENSION")) return env;
#if defined(_WIN32)
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    const fs::path dir = n == 0 || n == MAX_PATH ? fs::path(".") : fs::path(self).parent_path();
    return (dir / "rowpack").string();
#else
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::path(".") : self.parent_path()) / "librowpack";
#endif
  }

  std::unique_ptr<sqlite3, DbCloser> db_;
};

// A word of a suggested command line as a POSIX shell reads it back. SQL
// string literals (choosers) read best in double quotes.
std::string shell_word(const std::string& s) {
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789_./-:+,=@%") == std::string::npos;
  if (plain) return s;
  if (s.find('\'') == std::string::npos) return "'" + s + "'";
  if (s.find_first_of("\"$`\\!") == std::string::npos) return "\"" + s + "\"";
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A configuration row of _zstd_configs (object or array form), with the
// settings that compress compares a second request against.
struct Compressed {
  std::string table, column;
  std::string level;  // as SQLite prints the stored integer
  std::string chooser;
};

std::vector<Compressed> compressed_columns(Database& db) {
  if (db.scalar("select count(*) from sqlite_master where name = '_zstd_configs'") == "0") {
    return {};
  }
  std::vector<Compressed> out;
  for (auto& row :
       db.query("select coalesce(json_extract(config, '$.table'), json_extract(config, '$[0]')),"
                " coalesce(json_extract(config, '$.column'), json_extract(config, '$[1]')),"
                " cast(coalesce(json_extract(config, '$.compression_level'),"
                "   json_extract(config, '$[2]')) as integer),"
                " coalesce(json_extract(config, '$.dict_chooser'), json_extract(config, '$[3]'))"
                " from _zstd_configs order by id")) {
    out.push_back(
        {row[0].value_or(""), row[1].value_or(""), row[2].value_or(""), row[3].value_or("")});
  }
  return out;
}

// A configuration outlives its table when someone drops the view and the
// backing table by hand; only decompress can take it away then.
bool table_is_gone(Database& db, const Compressed& c) {
  return db.object_type(backing_table_name(c.table)) != "table";
}

std::string decompress_command(const Options& o, const Compressed& c) {
  return "rowpack decompress " + shell_word(o.database) + " " + shell_word(c.table) + " " +
         shell_word(c.column);
}

int64_t to_int(const std::string& s) { return s.empty() ? 0 : std::stoll(s); }

std::string human_bytes(double n) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  int u = 0;
  while (n >= 1000 && u < 4) {
    n /= 1000;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.2f %s", n, units[u]);
  return buf;
}

uintmax_t file_size(const std::string& path) {
  std::error_code ec;
  uintmax_t n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

struct Pending {
  int64_t rows = 0, pending = 0;
};

// Maintenance compresses only values of the storage class that the view
// turns compressed values back into: text in a column of text affinity (by
// SQLite's rule on the declared type), blobs otherwise. Other values are
// never pending.
std::string compressible_type(Database& db, const std::string& backing, const std::string& column) {
  std::string type =
      db.scalar("select lower(type) from pragma_table_xinfo(?1) where name = ?2 collate nocase",
                {backing, column});
  auto has = [&](const char* part) { return type.find(part) != std::string::npos; };
  return !has("int") && (has("char") || has("clob") || has("text")) ? "text" : "blob";
}

Pending pending_rows(Database& db, const Compressed& c) {
  std::string backing = quote_identifier(backing_table_name(c.table));
  std::string dictcol = quote_identifier(dict_id_column_name(c.column));
  std::string type = compressible_type(db, backing_table_name(c.table), c.column);
  auto row =
      db.query("select count(*), count(*) filter (where " + dictcol + " is null and typeof(" +
               quote_identifier(c.column) + ") = '" + type + "') from " + backing)[0];
  return {to_int(row[0].value_or("0")), to_int(row[1].value_or("0"))};
}

class Progress {
 public:
  Progress(int64_t total_pending, double avg_bytes)
      : total_(total_pending),
        avg_(avg_bytes),
        tty_(isatty(STDOUT_FILENO) == 1),
        start_(Clock::now()) {}

  void update(int64_t pending_now) {
    int64_t done = total_ - pending_now;
    double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    double mbps = secs > 0 ? static_cast<double>(done) * avg_ / 1e6 / secs : 0;
    double eta = done > 0 ? secs * static_cast<double>(pending_now) / static_cast<double>(done) : 0;
    char line[200];
    if (tty_) {
      int width = 30;
      int filled = total_ ? static_cast<int>(width * done / total_) : width;
      std::string bar(filled, '#');
      bar.resize(width, '.');
      std::snprintf(line, sizeof line, "\r[%s] %lld / %lld rows  %.1f MB/s  ETA %.0fs   ",
                    bar.c_str(), static_cast<long long>(done), static_cast<long long>(total_), mbps,
                    eta);
      std::fputs(line, stdout);
    } else {
      std::snprintf(line, sizeof line, "compressed %lld / %lld rows, %.1f MB/s, ETA %.0fs\n",
                    static_cast<long long>(done), static_cast<long long>(total_), mbps, eta);
      std::fputs(line, stdout);
    }
    std::fflush(stdout);
  }
  void finish() {
    if (tty_) std::fputs("\n", stdout);
  }

 private:
  int64_t total_;
  double avg_;
  bool tty_;
  Clock::time_point start_;
};

// Runs maintenance slices until nothing is pending; returns the last result.
void maintain_to_completion(Database& db, const Options& o, const Compressed& target) {
  Pending before = pending_rows(db, target);
  double avg = 0;
  if (before.pending > 0) {
    avg = std::stod(db.scalar("select coalesce(avg(length(" + quote_identifier(target.column) +
                              ")), 0) from " + quote_identifier(backing_table_name(target.table)) +
                              " where " + quote_identifier(dict_id_column_name(target.column)) +
                              " is null"));
  }
  Progress progress(before.pending, avg);
  for (;;) {
    std::string more =
        db.scalar("select zstd_incremental_maintenance(" + std::to_string(o.time_limit) + ", " +
                  std::to_string(o.load) + ")");
    Pending now = pending_rows(db, target);
    progress.update(now.pending);
    if (more == "0") break;
  }
  progress.finish();
  Pending after = pending_rows(db, target);
  if (after.pending > 0) {
    std::printf(
        "%lld rows stay uncompressed: their groups are too small for a dictionary yet, or their "
        "chooser value is NULL\n",
        static_cast<long long>(after.pending));
  }
}

std::string reclaim_space(Database& db) {
  std::string mode = db.scalar("pragma auto_vacuum");
  if (mode == "2") {
    db.exec("pragma incremental_vacuum");
    db.scalar("pragma wal_checkpoint(truncate)");
    return "incremental vacuum (auto_vacuum=incremental)";
  }
  db.exec("vacuum");
  db.scalar("pragma wal_checkpoint(truncate)");
  return "VACUUM";
}

void report_file_sizes(uintmax_t before, uintmax_t after) {
  std::printf("file size: %s -> %s", human_bytes(static_cast<double>(before)).c_str(),
              human_bytes(static_cast<double>(after)).c_str());
  if (before > 0 && after > 0) {
    const double b = static_cast<double>(before);
    const double a = static_cast<double>(after);
    if (after <= before) {
      std::printf(" (%.2fx smaller)", b / a);
    } else {
      std::printf(" (%.2fx larger)", a / b);
    }
  }
  std::printf("\n");
}

// A second compress of a column continues its maintenance; settings that
// differ from the stored ones would silently not apply, so they are refused.
void check_same_settings(const Options& o, const Compressed& c) {
  std::string asked;
  if (o.level_given && std::to_string(o.level) != c.level) {
    asked += " --level " + std::to_string(o.level);
  }
  if (o.chooser_given && o.chooser != c.chooser) asked += " --chooser " + shell_word(o.chooser);
  if (asked.empty()) return;
  throw Failure{c.table + "." + c.column + " is already compressed with --level " + c.level +
                " --chooser " + shell_word(c.chooser) + ", not" + asked +
                "; to change its settings, undo it with `" + decompress_command(o, c) +
                "` and compress it again"};
}

int run_compress(const Options& o) {
  Database db(o.database);
  uintmax_t size_before = file_size(o.database);
  std::optional<Compressed> existing;
  for (const auto& c : compressed_columns(db)) {
    if (c.table == o.table && c.column == o.column) existing = c;
  }
  if (existing) {
    if (table_is_gone(db, *existing)) {
      throw Failure{o.table + "." + o.column + " has the configuration of a dropped table left; " +
                    "remove it with `" + decompress_command(o, *existing) + "` first"};
    }
    check_same_settings(o, *existing);
    std::printf("%s.%s is already compressed; compressing pending rows\n", o.table.c_str(),
                o.column.c_str());
  } else {
    db.query(
        "select zstd_enable_transparent(json_object('table', ?1, 'column', ?2, "
        "'compression_level', ?3 + 0, 'dict_chooser', ?4))",
        {o.table, o.column, std::to_string(o.level), o.chooser});
    std::printf("enabled transparent compression of %s.%s (level %d, chooser %s)\n",
                o.table.c_str(), o.column.c_str(), o.level, o.chooser.c_str());
  }
  maintain_to_completion(db, o, {o.table, o.column, "", ""});
  std::string how = reclaim_space(db);
  std::printf("reclaimed free space with %s\n", how.c_str());
  report_file_sizes(size_before, file_size(o.database));
  return 0;
}

int run_decompress(const Options& o) {
  Database db(o.database);
  const uintmax_t size_before = file_size(o.database);
  const Compressed target{o.table, o.column, "", ""};
  const bool gone = table_is_gone(db, target);
  db.query("select zstd_disable_transparent(?1, ?2)", {o.table, o.column});
  if (gone) {
    std::printf("removed the configuration of %s.%s, whose table is gone\n", o.table.c_str(),
                o.column.c_str());
    return 0;
  }
  std::printf("decompressed %s.%s", o.table.c_str(), o.column.c_str());
  if (db.object_type(o.table) == "table") {
    std::printf("; %s is a plain table again\n", o.table.c_str());
  } else {
    std::printf("; other columns of %s stay compressed\n", o.table.c_str());
  }
  std::string how = reclaim_space(db);
  std::printf("reclaimed free space with %s\n", how.c_str());
  report_file_sizes(size_before, file_size(o.database));
  return 0;
}

int run_refresh(const Options& o) {
  Database db(o.database);
  db.query("select zstd_refresh_transparent(?1)", {o.table});
  std::printf("rebuilt the view and triggers of %s from the columns of %s\n", o.table.c_str(),
              backing_table_name(o.table).c_str());
  return 0;
}

void print_column_status(Database& db, const Options& o, const Compressed& c) {
  if (table_is_gone(db, c)) {
    std::printf("%s.%s: table is gone (%s does not exist); remove its configuration with: %s\n",
                c.table.c_str(), c.column.c_str(), backing_table_name(c.table).c_str(),
                decompress_command(o, c).c_str());
    return;
  }
  Pending p = pending_rows(db, c);
  std::string backing = quote_identifier(backing_table_name(c.table));
  std::printf("%s.%s: %lld rows, %lld pending", c.table.c_str(), c.column.c_str(),
              static_cast<long long>(p.rows), static_cast<long long>(p.pending));
  double stored = static_cast<double>(
      to_int(db.scalar("select coalesce(sum(length(cast(" + quote_identifier(c.column) +
                       " as blob))), 0) from " + backing)));
  // The uncompressed size is read through the view, which a schema change
  // of the backing table may have dropped for the time being.
  if (db.object_type(c.table) != "view") {
    std::printf(", %s stored; the view %s is missing: rebuild it with: rowpack refresh %s %s\n",
                human_bytes(stored).c_str(), c.table.c_str(), shell_word(o.database).c_str(),
                shell_word(c.table).c_str());
    return;
  }
  double raw = static_cast<double>(
      to_int(db.scalar("select coalesce(sum(length(" + quote_identifier(c.column) + ")), 0) from " +
                       quote_identifier(c.table))));
  std::printf(", %s uncompressed, %s stored", human_bytes(raw).c_str(),
              human_bytes(stored).c_str());
  if (stored > 0) std::printf(", ratio %.2f", raw / stored);
  std::printf("\n");
}

int run_status(const Options& o) {
  Database db(o.database);
  auto columns = compressed_columns(db);
  if (columns.empty()) {
    std::printf("no compressed columns in %s\n", o.database.c_str());
    return 0;
  }
  // One column that cannot be read does not hide the others.
  bool failed = false;
  for (const auto& c : columns) {
    try {
      print_column_status(db, o, c);
    } catch (const Failure& f) {
      std::fflush(stdout);
      std::fprintf(stderr, "rowpack: %s.%s: %s\n", c.table.c_str(), c.column.c_str(),
                   f.message.c_str());
      failed = true;
    }
  }
  if (db.scalar("select count(*) from sqlite_master where name = '_zstd_dicts'") != "0") {
    auto dicts = db.query(
        "select id, coalesce(chooser_key, '(none)'), length(dict) from _zstd_dicts where id > 0 "
        "order by id");
    std::printf("dictionaries: %zu\n", dicts.size());
    for (auto& d : dicts) {
      std::printf("  id %s  key %s  %s\n", d[0]->c_str(), d[1]->c_str(),
                  human_bytes(static_cast<double>(to_int(*d[2]))).c_str());
    }
  }
  return failed ? kExitFailure : 0;
}

int run_maintain(const Options& o) {
  Database db(o.database);
  std::string more = db.scalar("select zstd_incremental_maintenance(" +
                               std::to_string(o.time_limit) + ", " + std::to_string(o.load) + ")");
  bool remains = more != "0";
  std::printf(remains ? "maintenance work remains\n" : "all maintenance work done\n");
  return remains ? kExitWorkRemains : 0;
}

}  // namespace
}  // namespace rowpack::cli

int main(int argc, char** argv) {
  using namespace rowpack::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseOutcome parsed = parse_options(args);
  if (!parsed.options) {
    std::fprintf(stderr, "rowpack: %s\n(see rowpack --help)\n", parsed.error.c_str());
    return kExitUsage;
  }
  const Options& o = *parsed.options;
  // The extension logs at info by default, and its advice on connection
  // settings would repeat at every slice; the tool shows only errors unless
  // asked to be verbose.
  if (std::getenv("ROWPACK_LOG") == nullptr) {
#if defined(_WIN32)
    _putenv_s("ROWPACK_LOG", o.verbose ? "info" : "error");
#else
    setenv("ROWPACK_LOG", o.verbose ? "info" : "error", 1);
#endif
  }
  try {
    switch (o.command) {
      case Command::Help: std::fputs(kUsage, stdout); return 0;
      case Command::Compress: return run_compress(o);
      case Command::Decompress: return run_decompress(o);
      case Command::Refresh: return run_refresh(o);
      case Command::Status: return run_status(o);
      case Command::Maintain: return run_maintain(o);
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "rowpack: %s\n", f.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rowpack: %s\n", e.what());
  }
  return kExitFailure;
}
