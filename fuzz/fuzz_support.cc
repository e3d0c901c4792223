/*
 * Prepares a database with two trained dictionaries and packs decompression inputs into bytes.
 * open_database comes first: it registers the extension for the whole process, then opens the
 * connection on which store_dictionaries runs its SQL. That function fills a table with records
 * from fixed_record and trains one dictionary per group. The records come from integer arithmetic
 * on their arguments alone, so they repeat from run to run. encode_decompress_input needs no
 * database and must agree with the reader in the decompression target.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int sqlite3_rowpack_init(sqlite3* db, char** error_message,
                                    const sqlite3_api_routines* api);

namespace rowpack_fuzz {

namespace {
const std::vector<std::vector<const char*>> kWords = {
    {"alpha", "beta", "gamma", "service", "request", "latency", "cache", "miss", "timeout"},
    {"invoice", "customer", "amount", "EUR", "paid", "overdue", "street", "tax", "quantity"},
};
}  // namespace

// Builds a JSON-like record from a small generator seeded by both arguments. The id for index 77
// is 77 * 7919 % 100000 = 9763.
std::string fixed_record(int index, int flavour) {
  const auto& words = kWords[static_cast<size_t>(flavour) % kWords.size()];
  std::string out = "{\"id\": " + std::to_string(index * 7919 % 100000) + ", \"text\": \"";
  unsigned x = static_cast<unsigned>(index) * 2654435761u + static_cast<unsigned>(flavour);
  // A target of 120 to 519 bytes; the last word and the closing quote and brace can go past it.
  const size_t size = 120 + (x >> 7) % 400;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    out += words[(x >> 16) % words.size()];
    // About one word in five is followed by a number from 0 to 999 instead of a space.
    out += (x >> 8) % 5 == 0 ? std::to_string((x >> 4) % 1000) : " ";
  }
  return out + "\"}";
}

sqlite3* open_database() {
  // The fuzzers must not fill standard error with log lines.
  setenv("ROWPACK_LOG", "off", 1);
  // The entry point gets SQLite's routine table as any loaded extension
  // does; auto-extensions receive it as their third argument.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(sqlite3_rowpack_init));
  sqlite3* db = nullptr;
  // Opening runs the registered entry point on the new connection, so the registration must come
  // first.
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
    std::fprintf(stderr, "open: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
    // SQLite usually returns a handle even when opening fails, and it must still be closed;
    // closing a null one does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

bool store_dictionaries(sqlite3* db) {
  char* err = nullptr;
  if (sqlite3_exec(db, "create table samples(grp int, v text)", nullptr, nullptr, &err) !=
      SQLITE_OK) {
    std::fprintf(stderr, "samples: %s\n", err);
    sqlite3_free(err);
    return false;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "insert into samples values (?1, ?2)", -1, &insert, nullptr);
  for (int g = 0; g < 2; ++g) {
    for (int i = 0; i < 300; ++i) {
      std::string v = fixed_record(i, g);
      sqlite3_bind_int(insert, 1, g);
      // SQLite takes its own copy, because `v` ends with this pass while the binding stays.
      sqlite3_bind_text(insert, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  for (int g = 0; g < 2; ++g) {
    const std::string sql =
        "select zstd_train_dict_and_save(v, 3000, 1000, null) from samples where grp = " +
        std::to_string(g);
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "training: %s\n", err);
      sqlite3_free(err);
      return false;
    }
  }
  return true;
}

std::string encode_decompress_input(uint8_t flags0, uint8_t flags1, const std::string& dict,
                                    const std::string& frames) {
  std::string out;
  out.push_back(static_cast<char>(flags0));
  out.push_back(static_cast<char>(flags1));
  // The same test as in the reader: for other dictionary arguments `dict` is ignored and the
  // frames follow the flags directly.
  if (((flags0 >> 4) & 7) == kDictBlob) {
    // A 3000-byte dictionary gets the length bytes 0xb8 0x0b.
    out.push_back(static_cast<char>(dict.size() & 0xff));
    out.push_back(static_cast<char>((dict.size() >> 8) & 0xff));
    out += dict.substr(0, 0xffff);
  }
  return out + frames;
}

}  // namespace rowpack_fuzz
