// Writes the seed corpora of the three fuzz targets, made by the extension
// itself: frames of several values in every form and with every kind of
// dictionary (plus concatenations, truncations and empty input), valid
// configurations in both JSON forms, and ROWPACK_LOG texts.
//
// Usage: make_corpus DIR  (creates DIR/decompress, DIR/config, DIR/log_filter)
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace fs = std::filesystem;
using rowpack_fuzz::encode_decompress_input;

namespace {

// Shared by all three directories: numbering runs on from one to the next, and the final value is
// the total that main prints.
int g_written = 0;

// Binary mode keeps the bytes as they are, and the temporary stream is closed at the end of the
// statement, so the seed is on disk when this returns.
void write_seed(const fs::path& dir, const std::string& bytes) {
  std::ofstream(dir / ("seed_" + std::to_string(g_written++)), std::ios::binary) << bytes;
}

// One value of a query, as bytes.
std::string query_bytes(sqlite3* db, const std::string& sql, const std::string& param,
                        bool param_is_text) {
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  // A failed query ends the program here and below, so no seed is built from a missing result.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
  // The flag decides whether the SQL function sees text or a blob. An empty string still has a
  // non-null data pointer, so it is bound as an empty value and not as NULL. For a query without
  // ?1 the bind fails harmlessly.
  if (param_is_text) {
    sqlite3_bind_text64(stmt, 1, param.data(), param.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    sqlite3_bind_blob64(stmt, 1, param.data(), param.size(), SQLITE_TRANSIENT);
  }
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const void* p = sqlite3_column_blob(stmt, 0);
    // SQLite returns a null pointer for an empty blob, hence the substitute. The bytes are copied
    // because the pointer dies with the statement.
    out.assign(static_cast<const char*>(p ? p : ""),
               static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
  } else {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_finalize(stmt);
  return out;
}

// Crosses five values, five dictionary arguments and both frame forms. Each combination gives
// three seeds, and the normal form one more for the doubled frame: 5 * 5 * (4 + 3) = 175, plus
// four single seeds at the end.
void decompress_seeds(sqlite3* db, const fs::path& dir) {
  std::string stored1;
  {
    // The bytes of dictionary 1 are read back so that a kDictBlob seed can carry them within the
    // input; the compression side passes the same bytes through a subquery.
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "select dict from _zstd_dicts where id = 1", -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW) {
      stored1.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_finalize(s);
  }
  // The flag tells text from blob. The binary value has an explicit length because it starts with
  // a zero byte, where a plain literal would end.
  const std::vector<std::pair<std::string, bool>> values = {
      {rowpack_fuzz::fixed_record(5, 0), true},
      {rowpack_fuzz::fixed_record(77, 1), true},
      {"", true},
      {std::string("\x00\x01\x02\xff\xfe binary", 13), false},
      {std::string(3000, 'a'), false},
  };
  // Pairs the argument for the reader with the one for compression. Both must name the same
  // dictionary, or the whole frames would not decode as intended.
  struct Dict {
    uint8_t arg;
    std::string sql;  // the dictionary argument of zstd_compress
  };
  const std::vector<Dict> dicts = {
      {rowpack_fuzz::kDictNull, "null"},
      {rowpack_fuzz::kDictNone, "-1"},
      {rowpack_fuzz::kDictStored1, "1"},
      {rowpack_fuzz::kDictStored2, "2"},
      {rowpack_fuzz::kDictBlob, "(select dict from _zstd_dicts where id = 1)"}};
  for (const auto& [value, is_text] : values) {
    for (const Dict& d : dicts) {
      for (int compact = 0; compact < 2; ++compact) {
        const std::string frame = query_bytes(
            db, "select zstd_compress(?1, 3, " + d.sql + ", " + std::to_string(compact) + ")",
            value, is_text);
        // Packs the flags as the target unpacks them: a compact text frame with a dictionary from
        // the input gives 1 | 2 | (2 << 4) = 0x23. Bit 3 stays clear, so the frame is passed as a
        // blob.
        const uint8_t flags0 = static_cast<uint8_t>(compact | (is_text ? 2 : 0) | (d.arg << 4));
        const std::string dict_bytes = d.arg == rowpack_fuzz::kDictBlob ? stored1 : "";
        write_seed(dir, encode_decompress_input(flags0, 0, dict_bytes, frame));
        // The column form, a small length limit, and a cut frame.
        write_seed(
            dir, encode_decompress_input(flags0 | 4, rowpack_fuzz::kLimit1000, dict_bytes, frame));
        write_seed(
            dir, encode_decompress_input(flags0, 0, dict_bytes, frame.substr(0, frame.size() / 2)));
        if (!compact) {  // two frames in one value
          write_seed(dir, encode_decompress_input(flags0, 0, dict_bytes, frame + frame));
        }
      }
    }
  }
  // Two and three arguments, and empty data.
  const std::string plain =
      query_bytes(db, "select zstd_compress(?1)", rowpack_fuzz::fixed_record(1, 0), true);
  // 1 << 2 puts 1 in bits 2-3 of flags1, which selects the two-argument call; 2 << 2 on the next
  // line selects three. Bit 1 of flags0 asks for text output.
  write_seed(dir, encode_decompress_input(2, 1 << 2, "", plain));
  write_seed(dir, encode_decompress_input(2, 2 << 2, "", plain));
  // Just the two flag bytes, the shortest input that the target does not skip.
  write_seed(dir, encode_decompress_input(0, 0, "", ""));
  // A small value that expands far past the smaller limits.
  const std::string zeros =
      query_bytes(db, "select zstd_compress(zeroblob(2000000), 3, null, 1)", "", false);
  // Flag 1 matches the compact form requested in the query. The 2000000 zeros are twenty times the
  // limit of 100000, so the call has to end in an error.
  write_seed(dir, encode_decompress_input(1, rowpack_fuzz::kLimit100k, "", zeros));
}

// Object and array forms, with optional fields, an unknown key, escapes and extreme numbers such
// as -128, 127 and the largest signed 64-bit integer. Raw strings leave the backslashes for the
// JSON reader; the last seed is an ordinary literal because it needs real tabs and line ends
// around the object.
void config_seeds(const fs::path& dir) {
  const std::vector<std::string> seeds = {
      R"J({"table": "t", "column": "c", "compression_level": 19, "dict_chooser": "'a'"})J",
      R"J(["t", "c", 19, "'a'"])J",
      R"J(["t", "c", -128, "'a'", 5000, 0.01, 100, 1666666])J",
      R"J({"table": "docs", "column": "body", "compression_level": 3, "dict_chooser": "json_extract(meta, '$.kind')", "min_dict_size_bytes_for_training": 5000, "dict_size_ratio": 1, "train_dict_samples_ratio": 1e2, "incremental_compression_step_bytes": 9223372036854775807, "extra": [1, {"a": null}]})J",
      R"J({"table": "t\u00e9", "column": "c\"x", "compression_level": 127, "dict_chooser": "'[nodict]'"})J",
      " \n\t{\"table\": \"t\", \"column\": \"c\", \"compression_level\": 0, \"dict_chooser\": "
      "\"x\"}\r\n",
  };
  for (const auto& s : seeds) write_seed(dir, s);
}

// Well-formed filters next to broken ones, such as an unknown level, an unclosed parenthesis and a
// doubled equals sign, so that the warning paths have a starting point too. The empty text becomes
// an empty file.
void log_filter_seeds(const fs::path& dir) {
  const std::vector<std::string> seeds = {
      "INFO",
      "",
      "rowpack::dict_management=debug",
      "warn,rowpack::transparent=trace",
      "info/dict",
      "a/b/c",
      "rowpack=verbose",
      "trace",
      "off",
      "rowpack::transparent=",
      "error, rowpack = info ,,rowpack::create_extension=OFF/^\\[run\\] (select|update)",
      "debug/(",
      "a=b=c",
  };
  for (const auto& s : seeds) write_seed(dir, s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  // Existing directories are accepted. As numbering starts at 0 in each run, a second run
  // overwrites the seeds of the first.
  for (const char* t : {"decompress", "config", "log_filter"}) fs::create_directories(root / t);
  sqlite3* db = rowpack_fuzz::open_database();
  // The dictionaries must be stored before decompress_seeds, whose queries refer to ids 1 and 2.
  // The other two generators use no database.
  if (db == nullptr || !rowpack_fuzz::store_dictionaries(db)) return 1;
  decompress_seeds(db, root / "decompress");
  config_seeds(root / "config");
  log_filter_seeds(root / "log_filter");
  sqlite3_close(db);
  std::printf("%d seeds written to %s\n", g_written, argv[1]);
  return 0;
}
