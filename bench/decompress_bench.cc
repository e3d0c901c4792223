// Reading values through zstd_decompress against reading them stored plain
// and against libzstd alone, on realistic small text values: the stanzas of
// the apt package index (or, without one, the Debian changelogs), stored
// compressed with a trained dictionary at level 19 in the compact form, as
// transparent compression stores them.
//
//   (a) select sum(length(v)) from plain
//   (b) select sum(length(zstd_decompress(v, 1, dictid, 1))) from packed
//   (d) select sum(length(v)) from a view that reads packed the way generated
//       views do, through the seven-argument zstd_decompress_col with the
//       view's tag, the value's place and its rowid
//   (c) libzstd in a tight loop over the same frames (one reused context,
//       one prepared dictionary)
//   (e) point reads by rowid, one execution of a prepared statement each,
//       from the view of (d) against the plain table: every execution
//       looks its dictionary up anew
//
// Prints throughput and the ratios (b)/(a), (b)/(c), (d)/(a) and (e).
// Usage (ROWPACK_EXTENSION may name another build of the extension):
//   decompress_bench [max_values]
#define ZSTD_STATIC_LINKING_ONLY
#include <fmt/format.h>
#include <sqlite3.h>
#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Returns all the command's standard output, or an empty string when the pipe cannot be opened.
// The exit status is ignored, so a failing reader simply yields whatever it printed, and
// split_paragraphs then finds few or no values.
std::string read_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[1 << 16];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Makes one shell word of any path. Inside single quotes only the quote itself is special, so it
// closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Paragraphs (separated by blank lines) of 200 bytes or more.
void split_paragraphs(const std::string& text, size_t max, std::vector<std::string>& out) {
  size_t pos = 0;
  // `out` accumulates over calls, so `max` caps the whole collection, not what one text
  // contributes.
  while (pos < text.size() && out.size() < max) {
    size_t end = text.find("\n\n", pos);
    if (end == std::string::npos) end = text.size();
    // The extra byte keeps the newline that ends the paragraph's last line, but does not count
    // towards the 200. At the end of the text substr stops at the last byte, so nothing is read
    // past it.
    if (end - pos >= 200) out.push_back(text.substr(pos, end - pos + 1));
    pos = end + 2;
  }
}

// Collects up to `max` values and sets `source` to the label that the report prints. Both
// directory scans pass an error code, so a missing directory gives an empty loop instead of an
// exception.
std::vector<std::string> load_values(size_t max, std::string& source) {
  namespace fs = std::filesystem;
  std::vector<std::string> values;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/var/lib/apt/lists", ec)) {
    const std::string path = entry.path().string();
    if (path.find("Packages") == std::string::npos) continue;
    std::string reader = "cat";
    if (path.ends_with(".lz4")) reader = "lz4cat";
    if (path.ends_with(".gz")) reader = "zcat";
    if (path.ends_with(".xz")) reader = "xzcat";
    split_paragraphs(read_command(reader + " " + quoted(path) + " 2>/dev/null"), max, values);
    source = "apt package index stanzas";
    if (values.size() >= max) return values;
  }
  // The changelogs are a fallback only: a single paragraph from a package index is enough to skip
  // them, so the two kinds of text are never mixed.
  if (!values.empty()) return values;
  for (const auto& entry : fs::directory_iterator("/usr/share/doc", ec)) {
    const fs::path log = entry.path() / "changelog.Debian.gz";
    if (!fs::exists(log, ec)) continue;
    split_paragraphs(read_command("zcat " + quoted(log.string()) + " 2>/dev/null"), max, values);
    source = "Debian changelog paragraphs";
    if (values.size() >= max) break;
  }
  return values;
}

// Accepts the success codes of prepare, exec and step alike. The message is the connection's
// latest error, so call this directly after the call being checked, before another one on `db`
// replaces it.
void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

// Runs a query that yields one row and returns its first column. A sum over no rows is NULL, which
// reads as 0.
int64_t query_int(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), db, sql.c_str());
  check(sqlite3_step(stmt), db, sql.c_str());
  int64_t v = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return v;
}

// Best of `runs` timings of `fn`, in seconds; `fn` returns a checksum.
double best_time(int runs, const std::function<int64_t()>& fn, int64_t& result) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    // Each run overwrites the checksum, so the caller sees the one from the last run, whichever
    // run was fastest.
    result = fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number parses as 0, which loads no values and ends at the minimum of
  // 1000 below.
  const size_t max_values = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 40000;
  std::string source;
  std::vector<std::string> values = load_values(max_values, source);
  if (values.size() < 1000) {
    std::fprintf(stderr, "found only %zu sample values\n", values.size());
    return 1;
  }
  size_t total_bytes = 0;
  for (const auto& v : values) total_bytes += v.size();

  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  // SQLite refuses to load extensions until the connection allows it, so this must come before the
  // load.
  sqlite3_enable_load_extension(db, 1);
  char* err = nullptr;
  const char* extension = std::getenv("ROWPACK_EXTENSION");
  if (extension == nullptr) extension = ROWPACK_EXTENSION_PATH;
  if (sqlite3_load_extension(db, extension, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "loading %s: %s\n", extension, err ? err : "?");
    return 1;
  }

  // The plain table.
  check(sqlite3_exec(db, "create table plain(v text); begin", nullptr, nullptr, nullptr), db,
        "create");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "insert into plain values (?)", -1, &insert, nullptr), db, "ins");
  for (const auto& v : values) {
    // SQLITE_STATIC makes SQLite read the string in place, so `values` must stay unchanged while
    // the statement uses it. Binding as text also makes length() count characters in this table.
    sqlite3_bind_text(insert, 1, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    // A statement that has been stepped must be reset before it accepts the next binding.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr), db, "commit");

  // A dictionary trained from every 4th value, stored as the extension does.
  std::string samples;
  std::vector<size_t> sizes;
  // The trainer wants the samples back to back in one buffer, with their lengths in a parallel
  // array in the same order. With 1000 values, indexes 0, 4, ... 996 give 250 samples.
  for (size_t i = 0; i < values.size(); i += 4) {
    samples += values[i];
    sizes.push_back(values[i].size());
  }
  std::string dict(112640, '\0');
  size_t dict_size = ZDICT_trainFromBuffer(dict.data(), dict.size(), samples.data(), sizes.data(),
                                           static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(dict_size)) {
    std::fprintf(stderr, "training: %s\n", ZDICT_getErrorName(dict_size));
    return 1;
  }
  // The buffer's size was only an upper limit. Trimming it to the returned size keeps unused zero
  // bytes out of the stored dictionary and out of the one given to libzstd. The error test has to
  // come first, because the same number carries error codes.
  dict.resize(dict_size);
  check(sqlite3_exec(db,
                     "create table _zstd_dicts (id integer primary key autoincrement, "
                     "chooser_key text unique, dict blob not null);"
                     "insert into _zstd_dicts values (-1, '[nodict]', '');",
                     nullptr, nullptr, nullptr),
        db, "dict table");
  sqlite3_stmt* store = nullptr;
  check(sqlite3_prepare_v2(db, "insert into _zstd_dicts (dict) values (?)", -1, &store, nullptr),
        db, "store");
  sqlite3_bind_blob(store, 1, dict.data(), static_cast<int>(dict.size()), SQLITE_STATIC);
  check(sqlite3_step(store), db, "store");
  sqlite3_finalize(store);
  // Read this before the packed table is filled, as every later insert on the connection changes
  // the last rowid.
  const int64_t dict_id = sqlite3_last_insert_rowid(db);

  const auto pack_start = Clock::now();
  // The rows are copied in the order plain is scanned, into an empty table, so rowid n stands for
  // the same value in both. The point reads need this for their checksums to match.
  check(sqlite3_exec(db,
                     fmt::format("create table packed(v blob);"
                                 "insert into packed select zstd_compress(v, 19, {}, 1) from plain",
                                 dict_id)
                         .c_str(),
                     nullptr, nullptr, nullptr),
        db, "pack");
  const double pack_seconds = std::chrono::duration<double>(Clock::now() - pack_start).count();
  const int64_t packed_bytes = query_int(db, "select sum(length(v)) from packed");

  // The frames for the libzstd loop.
  std::vector<std::string> frames;
  {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, "select v from packed", -1, &stmt, nullptr), db, "frames");
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // SQLite's column pointer is valid only until the next step, so each frame is copied into
      // its own string.
      frames.emplace_back(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                          static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
  }
  // Sizes the one output buffer that the libzstd loop reuses for every frame.
  size_t largest = 0;
  for (const auto& v : values) largest = std::max(largest, v.size());

  const std::string plain_sql = "select sum(length(v)) from plain";
  const std::string text_sql =
      fmt::format("select sum(length(zstd_decompress(v, 1, {}, 1))) from packed", dict_id);
  // Differs from the text query only in the second argument, 0 for a blob result, so length()
  // returns the byte count without counting characters.
  const std::string blob_sql =
      fmt::format("select sum(length(zstd_decompress(v, 0, {}, 1))) from packed", dict_id);
  check(
      sqlite3_exec(
          db,
          fmt::format("create view packed_view as select zstd_decompress_col(v, 1, {}, "
                      "true, 'rowpack-db:bench', 'packed.v', rowid) as v, rowid as id from packed",
                      dict_id)
              .c_str(),
          nullptr, nullptr, nullptr),
      db, "view");
  const std::string view_sql = "select sum(length(v)) from packed_view";

  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  // Prepared once, outside the timed loop, from the same bytes that were stored in _zstd_dicts.
  ZSTD_DDict* ddict = ZSTD_createDDict(dict.data(), dict.size());
  // The compact frames carry no magic number, and a decoder left in the default format would
  // reject them. The setting stays on the context, so once is enough for all frames.
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_format, ZSTD_f_zstd1_magicless);
  std::vector<char> out(largest);
  auto raw_loop = [&]() -> int64_t {
    int64_t sum = 0;
    for (const auto& f : frames) {
      size_t n =
          ZSTD_decompress_usingDDict(dctx, out.data(), out.size(), f.data(), f.size(), ddict);
      if (ZSTD_isError(n)) {
        std::fprintf(stderr, "raw decode: %s\n", ZSTD_getErrorName(n));
        std::exit(1);
      }
      sum += static_cast<int64_t>(n);
    }
    return sum;
  };

  // The same pseudo-random rowids for both point-read loops.
  std::vector<int64_t> ids(20000);
  // A xorshift generator with a fixed seed, so runs over equally many values read the same rows.
  // The seed must not be zero, because shifts and xors of zero stay zero.
  for (uint64_t i = 0, x = 88172645463325252ULL; i < ids.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Rowids start at 1: with 40000 values, remainder 0 picks row 1 and 39999 picks row 40000.
    // Rows may repeat.
    ids[i] = static_cast<int64_t>(1 + x % values.size());
  }
  auto point_reads = [&](const char* sql) {
    // `sql` is captured by value because it is a parameter of the outer lambda and is gone when
    // the returned one runs. `db` and `ids` belong to main and outlive it.
    return [&db, &ids, sql]() -> int64_t {
      sqlite3_stmt* stmt = nullptr;
      check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, sql);
      int64_t sum = 0;
      for (int64_t id : ids) {
        sqlite3_bind_int64(stmt, 1, id);
        check(sqlite3_step(stmt), db, sql);
        sum += sqlite3_column_int64(stmt, 0);
        sqlite3_reset(stmt);
      }
      sqlite3_finalize(stmt);
      return sum;
    };
  };
  const auto point_plain = point_reads("select length(v) from plain where rowid = ?");
  const auto point_view = point_reads("select length(v) from packed_view where id = ?");

  // Interleaved rounds so that drift on a shared machine hits all alike.
  const int kRounds = 5;
  // Larger than any real timing, so the first round always replaces it. Each variant then keeps
  // its fastest round.
  double t_plain = 1e30, t_text = 1e30, t_blob = 1e30, t_raw = 1e30, t_view = 1e30;
  int64_t r_plain = 0, r_text = 0, r_blob = 0, r_raw = 0, r_view = 0;
  double t_point_plain = 1e30, t_point_view = 1e30;
  int64_t r_point_plain = 0, r_point_view = 0;
  for (int round = 0; round < kRounds; ++round) {
    t_plain = std::min(t_plain, best_time(
                                    1, [&] { return query_int(db, plain_sql); }, r_plain));
    t_text = std::min(t_text, best_time(
                                  1, [&] { return query_int(db, text_sql); }, r_text));
    t_blob = std::min(t_blob, best_time(
                                  1, [&] { return query_int(db, blob_sql); }, r_blob));
    t_raw = std::min(t_raw, best_time(1, raw_loop, r_raw));
    t_view = std::min(t_view, best_time(
                                  1, [&] { return query_int(db, view_sql); }, r_view));
    t_point_plain = std::min(t_point_plain, best_time(1, point_plain, r_point_plain));
    t_point_view = std::min(t_point_view, best_time(1, point_view, r_point_view));
  }
  ZSTD_freeDDict(ddict);
  ZSTD_freeDCtx(dctx);
  // Every statement has been finalized by now; sqlite3_close would refuse to close the connection
  // otherwise.
  sqlite3_close(db);

  // length() counts characters of text and bytes of blobs.
  const auto bytes = static_cast<int64_t>(total_bytes);
  // Text results are compared with the plain table's character count, blob and libzstd results
  // with the byte count. A 300-byte value holding one two-byte character adds 299 to the former
  // and 300 to the latter. No speeds are printed unless all variants decoded the same amount.
  if (r_text != r_plain || r_blob != bytes || r_raw != bytes || r_view != r_plain ||
      r_point_view != r_point_plain) {
    std::fprintf(stderr, "checksums differ: plain %lld text %lld blob %lld raw %lld view %lld\n",
                 static_cast<long long>(r_plain), static_cast<long long>(r_text),
                 static_cast<long long>(r_blob), static_cast<long long>(r_raw),
                 static_cast<long long>(r_view));
    return 1;
  }
  // All throughputs divide this uncompressed size, in units of 10^6 bytes, by the time taken, so
  // they compare directly even where the query reads compressed rows.
  const double mb = static_cast<double>(total_bytes) / 1e6;
  std::printf("values: %zu %s, %.1f MB, mean %.0f bytes\n", values.size(), source.c_str(), mb,
              static_cast<double>(total_bytes) / static_cast<double>(values.size()));
  std::printf("packed: level 19, %zu-byte dictionary, compact: %.1f MB (%.2fx) in %.1f s\n",
              dict.size(), static_cast<double>(packed_bytes) / 1e6,
              static_cast<double>(total_bytes) / static_cast<double>(packed_bytes), pack_seconds);
  std::printf("(a) plain length          %8.1f MB/s\n", mb / t_plain);
  std::printf("(b) zstd_decompress text  %8.1f MB/s\n", mb / t_text);
  std::printf("    zstd_decompress blob  %8.1f MB/s\n", mb / t_blob);
  std::printf("(c) libzstd loop          %8.1f MB/s\n", mb / t_raw);
  std::printf("(d) tagged view           %8.1f MB/s\n", mb / t_view);
  // The size cancels out of a ratio of throughputs, leaving the times inverted: 0.02 s for plain
  // and 0.05 s for text print (b)/(a) = 0.400. Below 1 means slower than the reference.
  std::printf("(b)/(a) = %.3f   (b)/(c) = %.3f   [blob form: /(a) %.3f, /(c) %.3f]\n",
              t_plain / t_text, t_raw / t_text, t_plain / t_blob, t_raw / t_blob);
  std::printf("(d)/(a) = %.3f\n", t_plain / t_view);
  // Time per read in microseconds: 0.05 s over 20000 reads is 2.50 us. Preparing the statement
  // once per round is included.
  std::printf("(e) point reads: plain %.2f us, view %.2f us, view/plain speed = %.3f\n",
              t_point_plain * 1e6 / static_cast<double>(ids.size()),
              t_point_view * 1e6 / static_cast<double>(ids.size()), t_point_plain / t_point_view);
  return 0;
}
