// Where zstd_decompress and zstd_decompress_col find the dictionary a value
// names, apart from decoding it (frame_decoding.h): a blob argument, or an
// id looked up in the right database's _zstd_dicts, through the memory of
// the statement (the later rows of one execution) and of the connection
// (point reads, one statement each) before the process-wide cache.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/frame_decoding.h"
#include "common/error.h"
#include "dictionaries/dict_cache.h"
#include "sqlite/call.h"

namespace rowpack {

// zstd_decompress, the column form of the generated views of old, and the
// column form that names the view's database and the value's place.
enum class Form { Function, Column, ViewColumn };

// The arguments, by position. The compact argument is a constant in every
// generated view, so the statement's dictionaries hang on it.
inline constexpr int kDataArgument = 0;
inline constexpr int kOutputTextArgument = 1;
inline constexpr int kDictArgument = 2;
inline constexpr int kCompactArgument = 3;
inline constexpr int kTagArgument = 4;
inline constexpr int kLocationArgument = 5;
inline constexpr int kRowidArgument = 6;

// A dictionary that one call site of a statement has used, and how often.
struct StatementDict {
  SharedDDict dict;
  uint32_t uses = 0;
  std::unique_ptr<AdjacentDecoder> adjacent;
};

// Copying the dictionary pays off only for a statement that goes on to
// decode many values with it.
inline constexpr uint32_t kAdjacentAfterUses = 32;

// The dictionary of one call: the statement's, shared from the cache, or
// prepared from a blob argument for this call only.
struct DecoderDict {
  StatementDict* in_statement = nullptr;
  SharedDDict shared;
  std::unique_ptr<ZSTD_DDict, DDictDeleter> own;
  const PreparedDDict* prepared() const {
    return in_statement != nullptr ? in_statement->dict.get() : shared.get();
  }
  const ZSTD_DDict* get() const {
    if (const PreparedDDict* p = prepared()) return p->get();
    return own.get();
  }
};

// The dictionary argument of a call: nothing for NULL and -1, the
// dictionary an id names, or one prepared from a blob for this call only.
Result<DecoderDict> read_dict_argument(const Call& call, Form form);

// The statement's copy of its dictionary with room behind it, made once the
// statement has used the dictionary often enough; nothing before.
AdjacentDecoder* adjacent_decoder(const DecoderDict& dict);

}  // namespace rowpack
