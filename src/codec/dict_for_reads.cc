#include "codec/dict_for_reads.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/dict_argument.h"
#include "common/text.h"
#include "dictionaries/dict_schema.h"
#include "dictionaries/dict_table.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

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

// Whether `schema` has compressed columns (their configurations).
bool compresses_columns(sqlite3* db, const std::string& schema) {
  auto prepared = Statement::prepare(
      db, fmt::format("select 1 from {}.sqlite_master where type = 'table' and name = "
                      "'_zstd_configs'",
                      quote_identifier(schema)));
  if (!prepared.ok()) return false;
  auto row = prepared->step();
  return row.ok() && *row;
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
  // Dropped by a migration tool that took it for a table of the
  // application's: no other copy of the dictionaries exists in the file.
  // A value read through a view, or from a database that compresses
  // columns, was compressed with one of them; elsewhere (zstd_decompress on
  // a database that never had dictionaries) SQLite's own error says enough.
  const bool gone = std::none_of(schemas.begin(), schemas.end(), [&](const std::string& schema) {
    return !schema.empty() && has_dict_table(db, schema.c_str());
  });
  if (gone &&
      (!tag.empty() || std::any_of(schemas.begin(), schemas.end(), [&](const std::string& s) {
        return compresses_columns(db, s.empty() ? "main" : s);
      }))) {
    return Error(fmt::format(
        "dictionary id={} cannot be read: the table _zstd_dicts is gone: restore it from a backup "
        "of the database (it holds the dictionaries that every value compressed with one needs, "
        "and nothing can make them again); keep it, and the tables _zstd_* and _*_zstd, out of "
        "what migration tools may drop",
        id));
  }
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
constexpr int kStatementDictsArgument = kCompactArgument;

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

}  // namespace

Result<DecoderDict> read_dict_argument(const Call& call, Form form) {
  constexpr const char* kIdContext = "load dict";
  ROWPACK_ASSIGN_OR_RETURN(const DictArgument argument,
                           read_dict_argument_kind(call, kDictArgument, kIdContext));
  DecoderDict dict;
  switch (argument.kind) {
    case DictArgument::Kind::None: return dict;
    case DictArgument::Kind::Id: {
      std::string_view tag;
      if (form == Form::ViewColumn) {
        ROWPACK_ASSIGN_OR_RETURN(tag, view_tag(call));
      }
      ROWPACK_RETURN_IF_ERROR_CTX(
          dict_by_id(call, argument.id, tag, form == Form::ViewColumn, dict), kIdContext);
      return dict;
    }
    case DictArgument::Kind::Content: {
      dict.own.reset(ZSTD_createDDict(argument.content.data(), argument.content.size()));
      // Zstandard gives no reason; with the bytes in hand it is malformed
      // dictionary content.
      if (!dict.own) {
        return Error(ZSTD_getErrorString(ZSTD_error_dictionary_corrupted))
            .context("dict load doesn't work");
      }
      return dict;
    }
  }
  return dict;
}

AdjacentDecoder* adjacent_decoder(const DecoderDict& dict) {
  StatementDict* in_statement = dict.in_statement;
  if (in_statement == nullptr) return nullptr;
  if (in_statement->adjacent == nullptr && ++in_statement->uses == kAdjacentAfterUses) {
    in_statement->adjacent = AdjacentDecoder::make(*in_statement->dict);
  }
  return in_statement->adjacent.get();
}

}  // namespace rowpack
