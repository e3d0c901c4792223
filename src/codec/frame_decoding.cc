#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_format / ZSTD_f_zstd1_magicless
#include "codec/frame_decoding.h"

#include <algorithm>

namespace rowpack {

namespace {

// Growth step of the output when the frames do not say how much they hold.
constexpr size_t kDecodeChunk = 32768;

Error too_big() { return Error::too_big("decompressed value exceeds the length limit"); }

Error truncated() { return Error("input is truncated: frame not complete").context("decoding"); }

// The content size declared by the normal frame at the start of `rest`;
// nothing for compact frames, which never record it, and for normal frames
// that leave it out.
std::optional<uint64_t> declared_size(std::span<const std::byte> rest, bool compact) {
  if (compact) return std::nullopt;
  const unsigned long long declared = ZSTD_getFrameContentSize(rest.data(), rest.size());
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) {
    return std::nullopt;
  }
  return declared;
}

// Streams every frame of `input` into one growing buffer. Stops with the
// too-big error as soon as the output passes `limit` bytes, so a small value
// that expands enormously never gets the memory for it.
Result<Bytes> decode_streaming(ZSTD_DCtx* dctx, std::span<const std::byte> input, bool compact,
                               size_t limit) {
  ROWPACK_ASSIGN_OR_RETURN(Bytes out, Bytes::with_capacity(0));
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  bool in_frame = false;
  while (in_frame || in.pos < in.size) {
    if (!in_frame) {
      // The rest of the input is a further frame; dictionary and form stay.
      ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
      // Room for all of a frame that says how much it holds, so that it
      // decodes in one pass.
      auto declared = declared_size(input.subspan(in.pos), compact);
      if (declared && *declared <= limit - out.size()) {
        ROWPACK_RETURN_IF_ERROR(out.reserve(out.size() + static_cast<size_t>(*declared)));
      }
    }
    ZSTD_outBuffer o{out.data(), out.capacity(), out.size()};
    const size_t rc = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(rc)) return zstd_error(rc).context("decoding");
    out.set_size(o.pos);
    if (out.size() > limit) return too_big();
    in_frame = rc != 0;
    if (!in_frame) continue;
    if (o.pos < o.size) {
      // Room left but the frame wants more: only more input would help.
      if (in.pos == in.size) return truncated();
      continue;
    }
    // Output full inside a frame: grow, never past one byte over the limit
    // (reaching that byte is already the too-big error above).
    const size_t want = std::min(std::max(out.capacity() * 2, kDecodeChunk), limit + 1);
    ROWPACK_RETURN_IF_ERROR(out.reserve(want));
  }
  return out;
}

// Decodes all of `input` in one call straight into a buffer of `capacity`
// bytes, one more allocated so that SQLite can terminate text in place.
// Nothing when the frames do not fit or do not decode: the streaming pass
// then decides, so every failure reads exactly as it does there.
std::optional<Bytes> decode_in_one_pass(ZSTD_DCtx* dctx, std::span<const std::byte> input,
                                        size_t capacity) {
  auto out = Bytes::with_capacity(capacity + 1);
  if (!out.ok()) return std::nullopt;
  const size_t n = ZSTD_decompressDCtx(dctx, out->data(), capacity, input.data(), input.size());
  if (ZSTD_isError(n)) return std::nullopt;
  out->set_size(n);
  return std::move(*out);
}

}  // namespace

Error zstd_error(size_t code) { return Error(ZSTD_getErrorName(code)); }

// Most values take one pass: a normal frame gets exactly the room it
// declares, a compact one (which declares nothing) what the dictionary's
// values have needed so far or, before any, a generous guess. A normal
// frame that declares more than the limit goes to the streaming pass, which
// stops at the limit.
Result<Bytes> decode_frames(ZSTD_DCtx* dctx, std::span<const std::byte> input, bool compact,
                            size_t limit, OutputSizeHint* hint) {
  std::optional<size_t> room;
  if (auto declared = declared_size(input, compact)) {
    if (*declared <= limit) room = static_cast<size_t>(*declared);
  } else {
    // At most one byte past the limit. The guess is eight times the input,
    // checked before multiplying, which overflows a 32-bit size for inputs
    // of 512 MiB.
    const size_t cap = limit + 1;
    const size_t seen = hint != nullptr ? hint->room_for(input.size()) : 0;
    if (seen != 0) {
      room = std::min(seen, cap);
    } else {
      room = input.size() > cap / 8 ? cap : std::min(std::max(input.size() * 8, size_t{4096}), cap);
    }
  }
  std::optional<Bytes> out;
  if (room) out = decode_in_one_pass(dctx, input, *room);
  if (!out) {
    ROWPACK_ASSIGN_OR_RETURN(out, decode_streaming(dctx, input, compact, limit));
  }
  if (out->size() > limit) return too_big();
  if (hint != nullptr) hint->record(input.size(), out->size());
  // SQLite keeps the buffer as long as the value lives: no large slack.
  if (out->capacity() - out->size() > (size_t{64} << 10) && out->size() < out->capacity() / 2) {
    return Bytes::copy_of(out->span());
  }
  return std::move(*out);
}

std::unique_ptr<AdjacentDecoder> AdjacentDecoder::make(const PreparedDDict& dict) {
  auto made = std::make_unique<AdjacentDecoder>(dict.bytes.size());
  std::ranges::copy(dict.bytes, made->buffer_.begin());
  made->ddict_.reset(ZSTD_createDDict_advanced(made->buffer_.data(), made->dict_size_,
                                               ZSTD_dlm_byRef, ZSTD_dct_auto, ZSTD_defaultCMem));
  made->dctx_.reset(ZSTD_createDCtx());
  if (!made->ddict_ || !made->dctx_ ||
      ZSTD_isError(ZSTD_DCtx_refDDict(made->dctx_.get(), made->ddict_.get()))) {
    return nullptr;
  }
  return made;
}

std::optional<Bytes> AdjacentDecoder::decode(std::span<const std::byte> input, bool compact,
                                             size_t limit) {
  ZSTD_DCtx* dctx = dctx_.get();
  if (compact != compact_) {
    const size_t rc = ZSTD_DCtx_setParameter(dctx, ZSTD_d_format,
                                             compact ? ZSTD_f_zstd1_magicless : ZSTD_f_zstd1);
    if (ZSTD_isError(rc)) return std::nullopt;
    compact_ = compact;
  }
  std::byte* room = buffer_.data() + dict_size_;
  const size_t n =
      ZSTD_decompressDCtx(dctx, room, std::min(kRoom, limit), input.data(), input.size());
  if (ZSTD_isError(n)) return std::nullopt;
  auto out = Bytes::with_capacity(n + 1);
  if (!out.ok()) return std::nullopt;
  std::copy_n(room, n, out->data());
  out->set_size(n);
  return std::move(*out);
}

}  // namespace rowpack
