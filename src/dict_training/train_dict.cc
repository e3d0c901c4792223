// zstd_train_dict and zstd_train_dict_and_save: a bounded random sample of a
// group's text and blob values, handed to zstd's dictionary trainer at the
// end of the group.
#include "dict_training/train_dict.h"

#include <fmt/format.h>
#include <zdict.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "dict_management/dict_table.h"
#include "dict_training/reservoir.h"
#include "log/logger.h"
#include "sqlite/call.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

constexpr auto kLog = log::kDictTraining;

struct TrainState {
  Reservoir reservoir;
  int64_t dict_size;
  bool save;
  std::optional<std::string> key;  // only read when `save`
};

Error unwinding_panic() { return Error(std::string(kUnwindingPanic)); }

bool save_flag(sqlite3_context* ctx) {
  return *static_cast<const uint8_t*>(sqlite3_user_data(ctx)) != 0;
}

// Never a fixed seed: the kept samples are meant to differ between runs.
std::mt19937_64 seeded_generator() {
  std::random_device entropy;
  std::seed_seq seed{entropy(), entropy(), entropy(), entropy(),
                     entropy(), entropy(), entropy(), entropy()};
  return std::mt19937_64(seed);
}

uint64_t draw_uniform(uint64_t max) {
  thread_local std::mt19937_64 generator = seeded_generator();
  return std::uniform_int_distribution<uint64_t>(0, max)(generator);
}

// Parameters come from the group's first row only.
Result<std::unique_ptr<TrainState>> start_group(const Call& call, bool save) {
  size_t wanted = 0;
  switch (call.type(2)) {
    case SQLITE_INTEGER:
      wanted = sample_count_to_wanted(static_cast<double>(sqlite3_value_int64(call.raw(2))));
      break;
    case SQLITE_FLOAT: wanted = sample_count_to_wanted(sqlite3_value_double(call.raw(2))); break;
    default: return argument_type_error(call.type(2), 2);
  }
  ROWPACK_DEBUG(kLog, "sampling {} values", wanted);

  if (call.type(1) != SQLITE_INTEGER) return argument_type_error(call.type(1), 1);
  const int64_t dict_size = sqlite3_value_int64(call.raw(1));

  std::optional<std::string> key;
  if (save && call.type(3) != SQLITE_NULL) {
    ROWPACK_ASSIGN_OR_RETURN(std::string_view text, call.text(3));
    key.emplace(text);
  }
  return std::make_unique<TrainState>(
      TrainState{Reservoir(wanted), dict_size, save, std::move(key)});
}

Status add_value(TrainState& state, const Call& call) {
  const int type = call.type(0);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return ok_status();
  // With nothing to keep, the first value would need a draw from an empty
  // range: a condition the aggregate cannot proceed from.
  if (state.reservoir.offer(call.bytes(0), draw_uniform) == Reservoir::Offer::EmptyRange) {
    return unwinding_panic();
  }
  return ok_status();
}

// The dictionary must come back as a blob, so the connection's length limit
// bounds it; beyond that a reservation could take the host down.
Result<Bytes> reserve_dict_buffer(sqlite3* db, int64_t dict_size) {
  // A negative size is a reservation that cannot even be expressed.
  if (dict_size < 0) return unwinding_panic();
  const int limit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
  if (dict_size > limit) {
    return Error(fmt::format("dictionary size {} exceeds the connection's length limit of {} bytes",
                             dict_size, limit));
  }
  Result<Bytes> buffer = Bytes::with_capacity(static_cast<size_t>(dict_size));
  if (!buffer.ok()) {
    return Error(fmt::format("could not reserve {} bytes for the dictionary", dict_size));
  }
  return buffer;
}

Result<Value> finish_group(sqlite3* db, TrainState& state) {
  const std::vector<std::string>& samples = state.reservoir.samples();
  uint64_t total = 0;
  for (const auto& s : samples) total += s.size();
  ROWPACK_DEBUG(kLog,
                "training dict of max size {}kB with {} samples of total size {}kB (of {} samples "
                "seen)",
                static_cast<size_t>(state.dict_size) / 1000, samples.size(), total / 1000,
                state.reservoir.seen());

  std::string concatenated;
  concatenated.reserve(static_cast<size_t>(total));
  std::vector<size_t> sizes;
  sizes.reserve(samples.size());
  for (const auto& s : samples) {
    concatenated += s;
    sizes.push_back(s.size());
  }

  ROWPACK_ASSIGN_OR_RETURN(Bytes dict, reserve_dict_buffer(db, state.dict_size));
  const size_t written =
      ZDICT_trainFromBuffer(dict.data(), static_cast<size_t>(state.dict_size), concatenated.data(),
                            sizes.data(), static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(written)) {
    return Error("Training dictionary failed").caused_by(ZDICT_getErrorName(written));
  }
  dict.set_size(written);
  ROWPACK_DEBUG(kLog, "resulting dict has size {}", format_bytes(static_cast<int64_t>(written)));

  if (!state.save) return Blob{std::move(dict)};

  ROWPACK_RETURN_IF_ERROR(create_dict_table(db));
  std::optional<std::string_view> key;
  if (state.key) key = *state.key;
  ROWPACK_ASSIGN_OR_RETURN(int64_t id, insert_dict(db, key, dict.span()));
  ROWPACK_DEBUG(kLog, "inserted dict into _zstd_dicts with key {}, id {}",
                state.key ? std::string_view(*state.key) : std::string_view("null"), id);
  return id;
}

// Frees the group's state and empties the slot, so that the final call SQLite
// still makes for an aborted group finds nothing to train.
void drop_state(void** slot) {
  std::unique_ptr<TrainState> dropped(static_cast<TrainState*>(*slot));
  *slot = nullptr;
}

}  // namespace

void train_dict_step(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
  void** slot = nullptr;
  try {
    slot = static_cast<void**>(sqlite3_aggregate_context(ctx, sizeof(void*)));
    if (slot == nullptr) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
    Call call(ctx, argc, argv);
    if (*slot == nullptr) {
      Result<std::unique_ptr<TrainState>> state = start_group(call, save_flag(ctx));
      if (!state.ok()) {
        report_error(ctx, state.error());
        return;
      }
      *slot = std::move(state).value().release();
    }
    Status added = add_value(*static_cast<TrainState*>(*slot), call);
    if (!added.ok()) {
      // SQLite aborts the statement after a failed step.
      drop_state(slot);
      report_error(ctx, added.error());
    }
  } catch (...) {
    if (slot != nullptr) drop_state(slot);
    report_error(ctx, unwinding_panic());
  }
}

void train_dict_final(sqlite3_context* ctx) noexcept {
  try {
    auto** slot = static_cast<void**>(sqlite3_aggregate_context(ctx, 0));
    if (slot == nullptr || *slot == nullptr) {
      report_error(ctx, Error("tried to train zstd dict on zero rows"));
      return;
    }
    // Taken out first: released when this call ends, whatever happens below.
    std::unique_ptr<TrainState> state(static_cast<TrainState*>(*slot));
    *slot = nullptr;
    Result<Value> outcome = finish_group(sqlite3_context_db_handle(ctx), *state);
    if (outcome.ok()) {
      set_result(ctx, std::move(outcome).value());
    } else {
      report_error(ctx, outcome.error());
    }
  } catch (...) {
    report_error(ctx, unwinding_panic());
  }
}

}  // namespace rowpack
