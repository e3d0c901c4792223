// What the fuzz targets and the seed-corpus generator share: a connection
// of the host SQLite with the extension registered through its real entry
// point, two stored dictionaries that come out the same in every process,
// and the layout of a decompression input.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace rowpack_fuzz {

// Opens a private in-memory database with the extension registered and
// logging off; nullptr (after printing why) on failure.
sqlite3* open_database();

// Stores two dictionaries (ids 1 and 2) trained by zstd_train_dict_and_save
// from fixed records. Every record is kept (the sample count exceeds the
// record count), so the trained bytes do not depend on random draws.
bool store_dictionaries(sqlite3* db);

// A decompression input: two flag bytes, then, when the dictionary comes
// from the input, its length (two bytes, little-endian) and its bytes, then
// the frames.
//
// flags0: bit 0 compact form, bit 1 text output, bit 2 the column form
//         (zstd_decompress_col), bit 3 data passed as text, bits 4-6 the
//         dictionary argument (DictArg).
// flags1: bits 0-1 the connection's length limit (LengthLimit), bits 2-3
//         the number of arguments of zstd_decompress (0 or 3: four, 1: two,
//         2: three).
enum DictArg : uint8_t {
  kDictNull = 0,
  kDictNone = 1,  // the id -1
  kDictBlob = 2,  // bytes from the input
  kDictStored1 = 3,
  kDictStored2 = 4,
  kDictMissing = 5,  // an id without a row
  kDictZero = 6,
  kDictTooWide = 7,  // beyond 32 bits
};
enum LengthLimit : uint8_t { kLimit8M = 0, kLimit1000 = 1, kLimit100k = 2, kLimit1M = 3 };

std::string encode_decompress_input(uint8_t flags0, uint8_t flags1, const std::string& dict,
                                    const std::string& frames);

// Records for the dictionaries and the seeds; `flavour` picks a vocabulary.
std::string fixed_record(int index, int flavour);

}  // namespace rowpack_fuzz
