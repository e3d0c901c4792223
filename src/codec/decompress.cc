// zstd_decompress / zstd_decompress_col: Zstandard frames back into the
// original bytes. The caller supplies what a compact value does not record:
// the frame form, the dictionary and whether the result is text or a blob.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_format / ZSTD_f_zstd1_magicless
#include "codec/decompress.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <span>
#include <string>

#include "codec/dict_for_reads.h"
#include "codec/frame_decoding.h"
#include "codec/zstd_contexts.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

Result<Value> decompress(Call& call, Form form) {
  if (form != Form::Function && call.type(kDictArgument) == SQLITE_NULL) {
    // Never compressed: the stored value comes back as it is, whatever it is.
    return Value(SameAsArgument{call.raw(kDataArgument)});
  }
  ROWPACK_ASSIGN_OR_RETURN_CTX(const bool output_text, call.boolean(kOutputTextArgument),
                               "output_text arg invalid");

  const int data_type = call.type(kDataArgument);
  if (data_type == SQLITE_NULL) return Value(Null{});
  if (data_type != SQLITE_BLOB) {
    return Error(
        fmt::format("zstd_decompress expects blob as input, got {}", type_name(data_type)));
  }
  const std::span<const std::byte> data = call.bytes(kDataArgument);

  DecoderDict dict;
  bool compact = false;
  if (call.argc() >= 3) {
    ROWPACK_ASSIGN_OR_RETURN(dict, read_dict_argument(call, form));
    if (call.argc() >= 4) {
      ROWPACK_ASSIGN_OR_RETURN_CTX(compact, call.boolean(kCompactArgument), "argument 'compact'");
    }
  }
  const auto as_value = [output_text](Bytes out) {
    return output_text ? Value(Text{std::move(out)}) : Value(Blob{std::move(out)});
  };

  const int limit_setting = sqlite3_limit(call.db(), SQLITE_LIMIT_LENGTH, -1);
  const auto limit = static_cast<size_t>(std::max(limit_setting, 0));
  if (AdjacentDecoder* adjacent = adjacent_decoder(dict)) {
    if (auto out = adjacent->decode(data, compact, limit)) return as_value(std::move(*out));
  }

  ROWPACK_ASSIGN_OR_RETURN_CTX(DecompressionContext lease, DecompressionContext::acquire(),
                               "creating zstd decoder");
  ZSTD_DCtx* dctx = lease.get();
  if (compact) {
    const size_t rc = ZSTD_DCtx_setParameter(dctx, ZSTD_d_format, ZSTD_f_zstd1_magicless);
    if (ZSTD_isError(rc)) return zstd_error(rc);
  }
  const size_t setup = dict.get() != nullptr ? ZSTD_DCtx_refDDict(dctx, dict.get())
                                             : ZSTD_DCtx_loadDictionary(dctx, nullptr, 0);
  if (ZSTD_isError(setup)) return zstd_error(setup).context("dict load doesn't work");
  const PreparedDDict* prepared = dict.prepared();
  ROWPACK_ASSIGN_OR_RETURN(Bytes out,
                           decode_frames(dctx, data, compact, limit,
                                         prepared != nullptr ? &prepared->output_size : nullptr));
  return as_value(std::move(out));
}

// A message argument as text: NULL as "NULL", anything else as SQLite
// renders it.
std::string message_text(sqlite3_value* v) {
  if (sqlite3_value_type(v) == SQLITE_NULL) return "NULL";
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
}

}  // namespace

Result<Value> zstd_decompress(Call& call) { return decompress(call, Form::Function); }
Result<Value> zstd_decompress_col(Call& call) { return decompress(call, Form::Column); }

Result<Value> zstd_decompress_view_col(Call& call) {
  // Checked here as well, so that uncompressed values pay for nothing else.
  if (call.type(kDictArgument) == SQLITE_NULL)
    return Value(SameAsArgument{call.raw(kDataArgument)});
  Result<Value> out = decompress(call, Form::ViewColumn);
  if (out.ok()) return out;
  return std::move(out).error().context(fmt::format("cannot decompress {} of the row with rowid {}",
                                                    message_text(call.raw(kLocationArgument)),
                                                    message_text(call.raw(kRowidArgument))));
}

}  // namespace rowpack
