// zstd_decompress and zstd_decompress_col on arbitrary frames, through a
// real connection: any dictionary argument (none, stored, missing, or bytes
// from the input), either frame form, either output type, and several
// length limits. Whatever the input, the call must end with a value or an
// error; a value must respect the length limit.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"

namespace {

// One connection and one set of prepared statements serve every input, so whatever an input
// changes on them must be set again or cleared for the next.
sqlite3* g_db = nullptr;
// zstd_decompress with 2, 3 and 4 arguments, then zstd_decompress_col.
sqlite3_stmt* g_stmt[4] = {};

// Only the two low bits of `mode` count. The named cases cover 1 to 3, so the default is reached
// for kLimit8M alone and gives 8 << 20 = 8388608 bytes.
int limit_of(uint8_t mode) {
  switch (mode & 3) {
    case rowpack_fuzz::kLimit1000: return 1000;
    case rowpack_fuzz::kLimit100k: return 100000;
    case rowpack_fuzz::kLimit1M: return 1000000;
    default: return 8 << 20;
  }
}

void bind_dict(sqlite3_stmt* stmt, uint8_t arg, const uint8_t* dict, size_t dict_size) {
  switch (arg) {
    case rowpack_fuzz::kDictNull: sqlite3_bind_null(stmt, 3); break;
    case rowpack_fuzz::kDictNone: sqlite3_bind_int(stmt, 3, -1); break;
    case rowpack_fuzz::kDictBlob:
      // Not copied: `dict` points into the fuzzer's input and must stay valid until the bindings
      // are cleared.
      sqlite3_bind_blob64(stmt, 3, dict, dict_size, SQLITE_STATIC);
      break;
    case rowpack_fuzz::kDictStored1: sqlite3_bind_int(stmt, 3, 1); break;
    case rowpack_fuzz::kDictStored2: sqlite3_bind_int(stmt, 3, 2); break;
    case rowpack_fuzz::kDictMissing: sqlite3_bind_int(stmt, 3, 999); break;
    case rowpack_fuzz::kDictZero: sqlite3_bind_int(stmt, 3, 0); break;
    // Reached for kDictTooWide, the one value of the three-bit field without a case; 1 << 32 needs
    // the 64-bit bind.
    default: sqlite3_bind_int64(stmt, 3, int64_t{1} << 32); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_db = rowpack_fuzz::open_database();
  // Done before any input lowers the length limit, which training would otherwise run under.
  if (g_db == nullptr || !rowpack_fuzz::store_dictionaries(g_db)) std::abort();
  const char* sql[4] = {
      "select zstd_decompress(?1, ?2)",
      "select zstd_decompress(?1, ?2, ?3)",
      "select zstd_decompress(?1, ?2, ?3, ?4)",
      "select zstd_decompress_col(?1, ?2, ?3, ?4)",
  };
  // The order of the texts matters: the target picks g_stmt[0] to g_stmt[2] by argument count and
  // g_stmt[3] for the column form.
  for (int i = 0; i < 4; ++i) {
    if (sqlite3_prepare_v2(g_db, sql[i], -1, &g_stmt[i], nullptr) != SQLITE_OK) std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags0 = data[0], flags1 = data[1];
  data += 2;
  size -= 2;
  const uint8_t dict_arg = (flags0 >> 4) & 7;
  const uint8_t* dict = nullptr;
  size_t dict_size = 0;
  if (dict_arg == rowpack_fuzz::kDictBlob) {
    if (size < 2) return 0;
    // Low byte first: the bytes 0x34 0x12 give 0x1234 = 4660.
    dict_size = data[0] | (size_t{data[1]} << 8);
    data += 2;
    size -= 2;
    // A length beyond the remaining bytes is cut to fit, not rejected; the dictionary then takes
    // everything and the frames are empty.
    if (dict_size > size) dict_size = size;
    dict = data;
    data += dict_size;
    size -= dict_size;
  }

  const bool column_form = flags0 & 4;
  const int arg_mode = (flags1 >> 2) & 3;
  // With flags1 = 4, arg_mode is 1 and the two-argument statement runs; 0 and 3 both mean four
  // arguments. The column form ignores arg_mode.
  sqlite3_stmt* stmt = column_form     ? g_stmt[3]
                       : arg_mode == 1 ? g_stmt[0]
                       : arg_mode == 2 ? g_stmt[1]
                                       : g_stmt[2];
  const int limit = limit_of(flags1);
  // Set for each input, as the limit of the previous one would otherwise stay on the shared
  // connection.
  sqlite3_limit(g_db, SQLITE_LIMIT_LENGTH, limit);

  if (flags0 & 8) {
    sqlite3_bind_text64(stmt, 1, reinterpret_cast<const char*>(data), size, SQLITE_STATIC,
                        SQLITE_UTF8);
  } else {
    sqlite3_bind_blob64(stmt, 1, data, size, SQLITE_STATIC);
  }
  sqlite3_bind_int(stmt, 2, (flags0 & 2) ? 1 : 0);
  if (sqlite3_bind_parameter_count(stmt) >= 3) bind_dict(stmt, dict_arg, dict, dict_size);
  if (sqlite3_bind_parameter_count(stmt) >= 4) sqlite3_bind_int(stmt, 4, flags0 & 1);

  const int rc = sqlite3_step(stmt);
  // A value shows up as a row. Without one, only the four error codes tested below are accepted;
  // any other result, SQLITE_DONE included, aborts.
  if (rc == SQLITE_ROW) {
    const int bytes = sqlite3_column_bytes(stmt, 0);
    if (bytes > limit) {
      std::fprintf(stderr, "a %d-byte result passed the length limit %d\n", bytes, limit);
      std::abort();
    }
  } else if (rc != SQLITE_ERROR && rc != SQLITE_CONSTRAINT && rc != SQLITE_TOOBIG &&
             rc != SQLITE_NOMEM) {
    std::fprintf(stderr, "unexpected step result %d: %s\n", rc, sqlite3_errmsg(g_db));
    std::abort();
  }
  // After a row the statement is still active and would refuse new bindings until it is reset.
  // Clearing then drops the pointers into `data`, which is valid only during this call.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return 0;
}
