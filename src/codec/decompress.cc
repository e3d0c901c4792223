// zstd_decompress / zstd_decompress_col: Zstandard frames back into the
// original bytes. The caller supplies what a compact value does not record:
// the frame form, the dictionary and whether the result is text or a blob.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_format / ZSTD_f_zstd1_magicless
#include "codec/decompress.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/zstd_contexts.h"
#include "common/text.h"
#include "dictionaries/dict_cache.h"
#include "dictionaries/dict_schema.h"
#include "dictionaries/dict_table.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

// Growth step of the output when the frames do not say how much they hold.
constexpr size_t kDecodeChunk = 32768;

Error zstd_error(size_t code) { return Error(ZSTD_getErrorName(code)); }

Error too_big() { return Error::too_big("decompressed value exceeds the length limit"); }

Error truncated() { return Error("input is truncated: frame not complete").context("decoding"); }

// zstd_decompress, the column form of the generated views of old, and the
// column form that names the view's database and the value's place.
enum class Form { Function, Column, ViewColumn };

constexpr int kTagArgument = 4;
constexpr int kLocationArgument = 5;
constexpr int kRowidArgument = 6;

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// A copy of a prepared dictionary with room for one value right behind its
// content. Zstandard treats a dictionary that ends where the output starts
// as part of the output, so matches that reach into it are copied like any
// other match, in the decoder's own loop, instead of by one library call
// each: with small values, most matches reach into the dictionary. It has a
// context of its own, set up once for the copy, which nothing else uses.
class AdjacentDecoder {
 public:
  explicit AdjacentDecoder(size_t dict_size) : buffer_(dict_size + kRoom), dict_size_(dict_size) {}

  // Nothing when Zstandard cannot prepare the copy or the context; the
  // caller then keeps decoding with the shared dictionary.
  static std::unique_ptr<AdjacentDecoder> make(const PreparedDDict& dict) {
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

  // The value of `input` when it decodes into the room behind the
  // dictionary; nothing otherwise, leaving the verdict to the usual path.
  std::optional<Bytes> decode(std::span<const std::byte> input, bool compact, size_t limit) {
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

 private:
  // Values that need more take the usual path.
  static constexpr size_t kRoom = size_t{128} << 10;

  std::vector<std::byte> buffer_;  // the dictionary, then the room
  size_t dict_size_;
  std::unique_ptr<ZSTD_DDict, DDictDeleter> ddict_;
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx_;
  bool compact_ = false;
};

// A dictionary that one call site of a statement has used, and how often.
struct StatementDict {
  SharedDDict dict;
  uint32_t uses = 0;
  std::unique_ptr<AdjacentDecoder> adjacent;
};

// Copying the dictionary pays off only for a statement that goes on to
// decode many values with it.
constexpr uint32_t kAdjacentAfterUses = 32;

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

// The view tag of a ViewColumn call; empty for none.
Result<std::string_view> view_tag(const Call& call) {
  switch (call.type(kTagArgument)) {
    case SQLITE_NULL: return std::string_view();
    case SQLITE_TEXT: return as_chars(call.bytes(kTagArgument));
    default:
      return argument_type_error(call.type(kTagArgument), kTagArgument).context("db_tag argument");
  }
}

// The databases whose _zstd_dicts the ids of a call name: those holding a
// view with the call's tag or, without a tag or when no view has it, the
// one an unqualified _zstd_dicts names ("" when none has the table, so that
// the read fails with SQLite's own error). A database without dictionaries
// that merely repeats the tag (a temporary view copied from the generated
// one) is not where the values come from.
Result<std::vector<std::string>> dict_schemas(sqlite3* db, std::string_view tag) {
  if (!tag.empty()) {
    ROWPACK_ASSIGN_OR_RETURN(std::vector<std::string> tagged, schemas_with_view_tag(db, tag));
    std::vector<std::string> with_dicts;
    for (const std::string& schema : tagged) {
      if (has_dict_table(db, schema.c_str())) with_dicts.push_back(schema);
    }
    if (!with_dicts.empty()) return with_dicts;
    if (!tagged.empty()) return tagged;
  }
  return std::vector<std::string>{default_dict_schema(db).value_or("")};
}

// Whether `schema` holds a dictionary row `id`.
Result<bool> holds_dict_id(sqlite3* db, const std::string& schema, int32_t id) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(
          db, fmt::format("select 1 from {}._zstd_dicts where id = ?", quote_identifier(schema))));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(1, id));
  return stmt.step();
}

// With several databases holding the tag (a copy of the file attached beside
// it), nothing tells which of them the value comes from. Only a database
// that holds the id can be it (a dictionary in use is never deleted), so a
// dictionary that one copy trained after the other was made is found in the
// one that has it; where both hold the id, their dictionaries must agree.
Result<SharedDDict> dict_in(sqlite3* db, const std::vector<std::string>& schemas, int32_t id,
                            std::string_view tag) {
  if (schemas.size() == 1) return get_decoder_dict(db, schemas.front(), id, tag);
  std::vector<std::string> holding;
  for (const std::string& schema : schemas) {
    ROWPACK_ASSIGN_OR_RETURN(const bool holds, holds_dict_id(db, schema, id));
    if (holds) holding.push_back(schema);
  }
  // None: the first one's lookup says what is missing.
  if (holding.empty()) return get_decoder_dict(db, schemas.front(), id, tag);
  ROWPACK_ASSIGN_OR_RETURN(SharedDDict first, get_decoder_dict(db, holding.front(), id, tag));
  for (size_t i = 1; i < holding.size(); ++i) {
    auto other = get_decoder_dict(db, holding[i], id, tag);
    if (other.ok() && (*other)->bytes == first->bytes) continue;
    std::string message = fmt::format(
        "dictionary id={} is ambiguous: the databases {} hold views tagged '{}' and their "
        "dictionaries with that id differ",
        id, fmt::join(holding, ", "), tag);
    if (!other.ok()) return std::move(other).error().context(std::move(message));
    return Error(std::move(message));
  }
  return first;
}

// The dictionaries one call site of a statement has looked up, kept as the
// call site's auxiliary data on the compact argument, a constant in every
// generated view; SQLite frees it when the statement is reset. The later
// rows of one execution then skip the process-wide cache, its lock and the
// check that the database is unchanged: within one execution the database
// can only change under the statement through a dictionary that the
// statement itself saves, which changes the caches' generation.
struct StatementDicts {
  uint64_t generation = 0;
  std::string tag;
  std::optional<std::vector<std::string>> schemas;
  std::unordered_map<int32_t, StatementDict> dicts;
  std::pair<const int32_t, StatementDict>* last = nullptr;
};
constexpr int kStatementDictsArgument = 3;

void delete_statement_dicts(void* p) {
  std::unique_ptr<StatementDicts>(static_cast<StatementDicts*>(p));
}

// The last dictionary that the view columns of a connection looked up
// outside a statement's own memo, for statements that read one value or a
// few each (point reads), which would otherwise resolve the view's databases
// and search the process-wide cache every time. It is used again only while
// everything the full lookup depends on is as it was right after it: the
// caches' generation, every database of the connection (name, file and data
// version, in a transaction on the dictionary's), and the cache's time to
// live since its last use. Client data of the connection, freed with it.
struct ConnectionDict {
  uint64_t generation = 0;
  std::string tag;
  int32_t id = 0;
  std::vector<std::string> schemas;
  std::vector<DatabaseSnapshot> databases;
  SharedDDict dict;
  std::chrono::steady_clock::time_point used;
};
constexpr const char* kConnectionDictName = "rowpack last view dictionary";
constexpr std::chrono::seconds kConnectionDictTtl{10};

void delete_connection_dict(void* p) {
  std::unique_ptr<ConnectionDict>(static_cast<ConnectionDict*>(p));
}

ConnectionDict* connection_dict(sqlite3* db) {
  return static_cast<ConnectionDict*>(sqlite3_get_clientdata(db, kConnectionDictName));
}

// The connection's last dictionary when it is still what a full lookup of
// `id` under `tag` would find.
const ConnectionDict* connection_dict_hit(sqlite3* db, int32_t id, std::string_view tag,
                                          uint64_t generation) {
  ConnectionDict* last = connection_dict(db);
  if (last == nullptr || last->id != id || last->generation != generation || last->tag != tag) {
    return nullptr;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - last->used > kConnectionDictTtl) return nullptr;
  for (const std::string& schema : last->schemas) {
    if (sqlite3_txn_state(db, schema.c_str()) <= SQLITE_TXN_NONE) return nullptr;
  }
  if (!databases_unchanged(db, last->databases)) return nullptr;
  last->used = now;
  return last;
}

void remember_connection_dict(sqlite3* db, int32_t id, std::string_view tag, uint64_t generation,
                              const std::vector<std::string>& schemas, const SharedDDict& dict) {
  ConnectionDict* last = connection_dict(db);
  if (last == nullptr) {
    auto fresh = std::make_unique<ConnectionDict>();
    last = fresh.get();
    // SQLite owns it from here on, and frees it itself when it cannot keep it.
    if (sqlite3_set_clientdata(db, kConnectionDictName, fresh.release(), delete_connection_dict) !=
        SQLITE_OK) {
      return;
    }
  }
  *last = ConnectionDict{generation,
                         std::string(tag),
                         id,
                         schemas,
                         observe_databases(db),
                         dict,
                         std::chrono::steady_clock::now()};
}

// Sets `out` to the dictionary `id` names for this call. A statement's own
// dictionary stays valid until the call returns.
Status dict_by_id(const Call& call, int32_t id, std::string_view tag, bool by_connection,
                  DecoderDict& out) {
  sqlite3_context* ctx = call.context();
  // A call without the compact argument has no constant to hang it on.
  const bool keep = call.argc() > kStatementDictsArgument;
  auto* memo = keep
                   ? static_cast<StatementDicts*>(sqlite3_get_auxdata(ctx, kStatementDictsArgument))
                   : nullptr;
  const uint64_t generation = dict_cache_generation();
  if (memo != nullptr) {
    if (memo->last != nullptr && memo->last->first == id && memo->generation == generation &&
        memo->tag == tag) {
      out.in_statement = &memo->last->second;
      return ok_status();
    }
    if (memo->generation != generation || memo->tag != tag) {
      *memo = StatementDicts{generation, std::string(tag), std::nullopt, {}, nullptr};
    } else if (auto known = memo->dicts.find(id); known != memo->dicts.end()) {
      memo->last = &*known;
      out.in_statement = &known->second;
      return ok_status();
    }
  }
  std::unique_ptr<StatementDicts> fresh;
  if (memo == nullptr && keep) {
    fresh = std::make_unique<StatementDicts>();
    fresh->generation = generation;
    fresh->tag = tag;
    memo = fresh.get();
  }
  std::vector<std::string> resolved;
  SharedDDict dict;
  const ConnectionDict* last =
      by_connection ? connection_dict_hit(call.db(), id, tag, generation) : nullptr;
  if (last != nullptr) {
    dict = last->dict;
    if (memo != nullptr && !memo->schemas) resolved = last->schemas;
  } else {
    const std::vector<std::string>* where =
        memo != nullptr && memo->schemas ? &*memo->schemas : nullptr;
    if (where == nullptr) {
      ROWPACK_ASSIGN_OR_RETURN(resolved, dict_schemas(call.db(), tag));
      where = &resolved;
    }
    ROWPACK_ASSIGN_OR_RETURN(dict, dict_in(call.db(), *where, id, tag));
    // What the lookup read (the dictionary rows, the schemas) is part of the
    // databases' state that the next statement compares with.
    if (by_connection) remember_connection_dict(call.db(), id, tag, generation, *where, dict);
  }
  if (memo == nullptr) {
    out.shared = std::move(dict);
    return ok_status();
  }
  if (!memo->schemas) memo->schemas = std::move(resolved);
  memo->last = &*memo->dicts.insert_or_assign(id, StatementDict{std::move(dict), 0, nullptr}).first;
  out.in_statement = &memo->last->second;
  if (fresh) {
    // SQLite may free it at once (out of memory): the call then holds its
    // own reference.
    out.shared = out.in_statement->dict;
    out.in_statement = nullptr;
    sqlite3_set_auxdata(ctx, kStatementDictsArgument, fresh.release(), delete_statement_dicts);
  }
  return ok_status();
}

Result<DecoderDict> read_dict_argument(const Call& call, Form form) {
  DecoderDict dict;
  switch (call.type(2)) {
    case SQLITE_NULL: return dict;
    case SQLITE_INTEGER: {
      ROWPACK_ASSIGN_OR_RETURN(const int64_t given, call.int64(2));
      if (given == kNoDictId) return dict;
      ROWPACK_ASSIGN_OR_RETURN_CTX(int32_t id, call.int32(2), "load dict");
      std::string_view tag;
      if (form == Form::ViewColumn) {
        ROWPACK_ASSIGN_OR_RETURN(tag, view_tag(call));
      }
      ROWPACK_RETURN_IF_ERROR_CTX(dict_by_id(call, id, tag, form == Form::ViewColumn, dict),
                                  "load dict");
      return dict;
    }
    case SQLITE_BLOB: {
      std::span<const std::byte> content = call.bytes(2);
      dict.own.reset(ZSTD_createDDict(content.data(), content.size()));
      // Zstandard gives no reason; with the bytes in hand it is malformed
      // dictionary content.
      if (!dict.own) {
        return Error(ZSTD_getErrorString(ZSTD_error_dictionary_corrupted))
            .context("dict load doesn't work");
      }
      return dict;
    }
    default:
      return Error(
          fmt::format("dict argument must be int or blob, got {}", type_name(call.type(2))));
  }
}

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

// Most values take one pass: a normal frame gets exactly the room it
// declares, a compact one (which declares nothing) what the dictionary's
// values have needed so far or, before any, a generous guess. A normal
// frame that declares more than the limit goes to the streaming pass, which
// stops at the limit.
Result<Bytes> decode(ZSTD_DCtx* dctx, std::span<const std::byte> input, bool compact, size_t limit,
                     OutputSizeHint* hint) {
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

// The statement's copy of its dictionary with room behind it, made once the
// statement has used the dictionary often enough.
AdjacentDecoder* adjacent_decoder(const DecoderDict& dict) {
  StatementDict* in_statement = dict.in_statement;
  if (in_statement == nullptr) return nullptr;
  if (in_statement->adjacent == nullptr && ++in_statement->uses == kAdjacentAfterUses) {
    in_statement->adjacent = AdjacentDecoder::make(*in_statement->dict);
  }
  return in_statement->adjacent.get();
}

Result<Value> decompress(Call& call, Form form) {
  if (form != Form::Function && call.type(2) == SQLITE_NULL) {
    // Never compressed: the stored value comes back as it is, whatever it is.
    return Value(SameAsArgument{call.raw(0)});
  }
  ROWPACK_ASSIGN_OR_RETURN_CTX(const bool output_text, call.boolean(1), "output_text arg invalid");

  const int data_type = call.type(0);
  if (data_type == SQLITE_NULL) return Value(Null{});
  if (data_type != SQLITE_BLOB) {
    return Error(
        fmt::format("zstd_decompress expects blob as input, got {}", type_name(data_type)));
  }
  const std::span<const std::byte> data = call.bytes(0);

  DecoderDict dict;
  bool compact = false;
  if (call.argc() >= 3) {
    ROWPACK_ASSIGN_OR_RETURN(dict, read_dict_argument(call, form));
    if (call.argc() >= 4) {
      ROWPACK_ASSIGN_OR_RETURN_CTX(compact, call.boolean(3), "argument 'compact'");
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
                               "dict load doesn't work");
  ZSTD_DCtx* dctx = lease.get();
  if (compact) {
    const size_t rc = ZSTD_DCtx_setParameter(dctx, ZSTD_d_format, ZSTD_f_zstd1_magicless);
    if (ZSTD_isError(rc)) return zstd_error(rc);
  }
  const size_t setup = dict.get() != nullptr ? ZSTD_DCtx_refDDict(dctx, dict.get())
                                             : ZSTD_DCtx_loadDictionary(dctx, nullptr, 0);
  if (ZSTD_isError(setup)) return zstd_error(setup).context("dict load doesn't work");
  const PreparedDDict* prepared = dict.prepared();
  ROWPACK_ASSIGN_OR_RETURN(
      Bytes out,
      decode(dctx, data, compact, limit, prepared != nullptr ? &prepared->output_size : nullptr));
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
  if (call.type(2) == SQLITE_NULL) return Value(SameAsArgument{call.raw(0)});
  Result<Value> out = decompress(call, Form::ViewColumn);
  if (out.ok()) return out;
  return std::move(out).error().context(fmt::format("cannot decompress {} of the row with rowid {}",
                                                    message_text(call.raw(kLocationArgument)),
                                                    message_text(call.raw(kRowidArgument))));
}

}  // namespace rowpack
