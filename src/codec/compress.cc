// zstd_compress / zstd_compress_col: one value into one Zstandard frame, in
// the normal form or in the compact form (no magic number, content size,
// dictionary id or checksum: the reader supplies form and dictionary).
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_format / ZSTD_f_zstd1_magicless
#include "codec/compress.h"

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "codec/dict_argument.h"
#include "codec/zstd_contexts.h"
#include "dictionaries/dict_cache.h"
#include "dictionaries/dict_schema.h"
#include "dictionaries/dict_table.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

// The arguments, by position: (data, level, dictionary, compact).
constexpr int kDataArgument = 0;
constexpr int kLevelArgument = 1;
constexpr int kDictArgument = 2;
constexpr int kCompactArgument = 3;

// What to compress with: a prepared dictionary from the cache, or raw
// dictionary content for this call only (empty for none).
struct EncoderDict {
  SharedCDict prepared;
  std::span<const std::byte> content;
};

Error zstd_error(size_t code) { return Error(ZSTD_getErrorName(code)); }

// Zstandard's refusal `code` wrapped in `context`, or success.
Status check(size_t code, const char* context) {
  if (ZSTD_isError(code)) return zstd_error(code).context(context);
  return ok_status();
}

Result<EncoderDict> read_dict_argument(const Call& call, int32_t level) {
  constexpr const char* kIdContext = "loading dictionary from int";
  ROWPACK_ASSIGN_OR_RETURN(const DictArgument argument,
                           read_dict_argument_kind(call, kDictArgument, kIdContext));
  EncoderDict dict;
  switch (argument.kind) {
    case DictArgument::Kind::None: return dict;
    case DictArgument::Kind::Id: {
      const std::string schema = default_dict_schema(call.db()).value_or("");
      ROWPACK_ASSIGN_OR_RETURN_CTX(
          dict.prepared, get_encoder_dict(call.db(), schema, argument.id, level), kIdContext);
      return dict;
    }
    case DictArgument::Kind::Content: dict.content = argument.content; return dict;
  }
  return dict;
}

// The frame parameters that the compact form leaves out, in this order.
// The short contexts ("cs": content size, "did": dictionary id) are the
// messages callers have always seen, kept word for word.
Status make_compact(ZSTD_CCtx* cctx) {
  ROWPACK_RETURN_IF_ERROR(
      check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0), "disable checksums"));
  ROWPACK_RETURN_IF_ERROR(check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0), "cs"));
  ROWPACK_RETURN_IF_ERROR(check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0), "did"));
  size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_format, ZSTD_f_zstd1_magicless);
  if (ZSTD_isError(rc)) return zstd_error(rc).context("switching to the magicless frame format");
  return ok_status();
}

// The dictionary, or the level and raw (possibly empty) content.
Status set_dictionary(ZSTD_CCtx* cctx, int32_t level, const EncoderDict& dict) {
  if (dict.prepared) {
    // The prepared dictionary carries the level it was prepared with.
    return check(ZSTD_CCtx_refCDict(cctx, dict.prepared->get()), "creating zstd encoder");
  }
  ROWPACK_RETURN_IF_ERROR(
      check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level), "creating zstd encoder"));
  // Automatic detection: a Zstandard dictionary is used as one, anything
  // else as raw content; empty content means no dictionary.
  return check(ZSTD_CCtx_loadDictionary(cctx, dict.content.data(), dict.content.size()),
               "creating zstd encoder");
}

Status set_pledged_size(ZSTD_CCtx* cctx, size_t size) {
  size_t rc = ZSTD_CCtx_setPledgedSrcSize(cctx, size);
  if (ZSTD_isError(rc)) {
    return Error(fmt::format("setting pledged source size (code {})", static_cast<uint64_t>(rc)));
  }
  return ok_status();
}

// One frame into a buffer of the bound's size.
Result<Bytes> compress_frame(ZSTD_CCtx* cctx, std::span<const std::byte> data) {
  const size_t bound = ZSTD_compressBound(data.size());
  ROWPACK_ASSIGN_OR_RETURN(Bytes out, Bytes::with_capacity(bound));
  size_t written = ZSTD_compress2(cctx, out.data(), bound, data.data(), data.size());
  ROWPACK_RETURN_IF_ERROR(check(written, "writing data to zstd encoder"));
  out.set_size(written);
  // SQLite keeps the buffer as long as the value lives; do not let a large
  // input's bound ride along with a small frame.
  if (bound - written > (size_t{64} << 10) && written < bound / 2) {
    return Bytes::copy_of(out.span());
  }
  return out;
}

Result<Bytes> compress_bytes(std::span<const std::byte> data, int32_t level,
                             const EncoderDict& dict, bool compact) {
  ROWPACK_ASSIGN_OR_RETURN_CTX(CompressionContext lease, CompressionContext::acquire(),
                               "creating zstd encoder");
  ZSTD_CCtx* cctx = lease.get();
  ROWPACK_RETURN_IF_ERROR(set_dictionary(cctx, level, dict));
  ROWPACK_RETURN_IF_ERROR(set_pledged_size(cctx, data.size()));
  if (compact) ROWPACK_RETURN_IF_ERROR(make_compact(cctx));
  return compress_frame(cctx, data);
}

Result<Value> compress(Call& call, bool column_form) {
  const int data_type = call.type(kDataArgument);
  if (data_type == SQLITE_NULL) return Value(Null{});
  if (data_type != SQLITE_TEXT && data_type != SQLITE_BLOB) {
    return Error(
        fmt::format("zstd_compress expects blob or text as input, got {}", type_name(data_type)));
  }
  const std::span<const std::byte> data = call.bytes(kDataArgument);

  if (column_form && call.type(kDictArgument) == SQLITE_NULL) {
    // Not to be compressed (yet): the bytes pass through as a blob.
    ROWPACK_ASSIGN_OR_RETURN(Bytes copy, Bytes::copy_of(data));
    return Value(Blob{std::move(copy)});
  }

  int32_t level = 0;
  bool compact = false;
  EncoderDict dict;
  if (call.argc() > kLevelArgument) {
    ROWPACK_ASSIGN_OR_RETURN_CTX(level, call.int32(kLevelArgument), "level argument");
    // The compact flag is read before the dictionary, which may need a
    // database read.
    if (call.argc() > kCompactArgument) {
      ROWPACK_ASSIGN_OR_RETURN_CTX(compact, call.boolean(kCompactArgument), "is_compact argument");
    }
    if (call.argc() > kDictArgument) {
      ROWPACK_ASSIGN_OR_RETURN(dict, read_dict_argument(call, level));
    }
  }
  ROWPACK_ASSIGN_OR_RETURN(Bytes frame, compress_bytes(data, level, dict, compact));
  return Value(Blob{std::move(frame)});
}

}  // namespace

Result<Value> zstd_compress(Call& call) { return compress(call, false); }
Result<Value> zstd_compress_col(Call& call) { return compress(call, true); }

Result<ColumnEncoder> ColumnEncoder::create() {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  if (ctx == nullptr) {
    return Error(ZSTD_getErrorString(ZSTD_error_memory_allocation))
        .context("creating zstd encoder");
  }
  return ColumnEncoder(ctx);
}

Status ColumnEncoder::configure(int32_t level, SharedCDict dict, bool compact) {
  // Parameters and dictionary stay with the context from one frame to the
  // next (ZSTD_compress2 ends only the session), so they are set once here;
  // the frames come out as those of a context set up for each value.
  ROWPACK_RETURN_IF_ERROR(check(ZSTD_CCtx_reset(ctx_.get(), ZSTD_reset_session_and_parameters),
                                "creating zstd encoder"));
  dict_ = std::move(dict);
  ROWPACK_RETURN_IF_ERROR(set_dictionary(ctx_.get(), level, EncoderDict{dict_, {}}));
  if (compact) ROWPACK_RETURN_IF_ERROR(make_compact(ctx_.get()));
  return ok_status();
}

Status ColumnEncoder::encode(std::span<const std::byte> data, std::vector<std::byte>& out) {
  ROWPACK_RETURN_IF_ERROR(set_pledged_size(ctx_.get(), data.size()));
  // The calls of compress_frame, into memory of the C++ allocator.
  const size_t bound = ZSTD_compressBound(data.size());
  try {
    out.resize(bound);
  } catch (const std::bad_alloc&) {
    return Error(ZSTD_getErrorString(ZSTD_error_memory_allocation))
        .context("writing data to zstd encoder");
  }
  size_t written = ZSTD_compress2(ctx_.get(), out.data(), bound, data.data(), data.size());
  ROWPACK_RETURN_IF_ERROR(check(written, "writing data to zstd encoder"));
  out.resize(written);
  return ok_status();
}

}  // namespace rowpack
