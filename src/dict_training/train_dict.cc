// zstd_train_dict and zstd_train_dict_and_save: a bounded random sample of a
// group's text and blob values, handed to zstd's dictionary trainer at the
// end of the group.
#include "dict_training/train_dict.h"

#include <fmt/format.h>
#define ZDICT_STATIC_LINKING_ONLY  // the optimiser's parameters, for its thread count
#include <zdict.h>
#include <zstd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "dict_training/reservoir.h"
#include "dictionaries/dict_table.h"
#include "log/logger.h"
#include "sqlite/call.h"
#include "sqlite/replication.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

constexpr auto kLog = log::kDictTraining;
// More would only add threads waiting for a core.
constexpr int64_t kMaxTrainThreads = 256;

struct TrainState {
  Reservoir reservoir;
  int64_t dict_size;
  bool save;
  std::optional<std::string> key;  // only read when `save`
  unsigned threads = 1;            // for the trainer
};

// The arguments, by position: (value, dict_size, sample_count[, key[, threads]]);
// the key is zstd_train_dict_and_save's.
constexpr int kValueArgument = 0;
constexpr int kDictSizeArgument = 1;
constexpr int kSampleCountArgument = 2;
constexpr int kKeyArgument = 3;
constexpr int kThreadsArgument = 4;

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
  if (save) {
    ROWPACK_RETURN_IF_ERROR(
        require_transaction_if_replicated(call.db(), "zstd_train_dict_and_save"));
  }
  ROWPACK_ASSIGN_OR_RETURN(const double sample_count, call.number(kSampleCountArgument));
  const size_t wanted = sample_count_to_wanted(sample_count);
  ROWPACK_DEBUG(kLog, "sampling {} values", wanted);

  ROWPACK_ASSIGN_OR_RETURN(const int64_t dict_size, call.int64(kDictSizeArgument));

  std::optional<std::string> key;
  if (save && call.type(kKeyArgument) != SQLITE_NULL) {
    ROWPACK_ASSIGN_OR_RETURN(std::string_view text, call.text(kKeyArgument));
    key.emplace(text);
  }
  unsigned threads = 1;
  if (call.argc() > kThreadsArgument && call.type(kThreadsArgument) != SQLITE_NULL) {
    ROWPACK_ASSIGN_OR_RETURN(const int64_t given, call.int64(kThreadsArgument));
    if (given < 1 || given > kMaxTrainThreads) {
      return Error(fmt::format("threads must be between 1 and {}", kMaxTrainThreads));
    }
    threads = static_cast<unsigned>(given);
  }
  return std::make_unique<TrainState>(
      TrainState{Reservoir(wanted), dict_size, save, std::move(key), threads});
}

Status add_value(TrainState& state, const Call& call) {
  const int type = call.type(kValueArgument);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return ok_status();
  // With nothing to keep, the first value would need a draw from an empty
  // range: a condition the aggregate cannot proceed from.
  if (state.reservoir.offer(call.bytes(kValueArgument), draw_uniform) ==
      Reservoir::Offer::EmptyRange) {
    return Error::unwinding_panic();
  }
  return ok_status();
}

// The dictionary must come back as a blob, so the connection's length limit
// bounds it; beyond that a reservation could take the host down.
Result<Bytes> reserve_dict_buffer(sqlite3* db, int64_t dict_size) {
  // A negative size is a reservation that cannot even be expressed.
  if (dict_size < 0) return Error::unwinding_panic();
  const int limit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
  if (dict_size > limit) {
    return Error(fmt::format("dictionary size {} exceeds the connection's length limit of {} bytes",
                             dict_size, limit));
  }
  Result<Bytes> buffer = Bytes::with_capacity(static_cast<size_t>(dict_size));
  if (!buffer.ok()) {
    // A size asked for, not the machine failing: the caller's transaction
    // stays (an SQLITE_NOMEM would make SQLite roll it back).
    return Error(
        fmt::format("out of memory: could not reserve {} bytes for the dictionary", dict_size));
  }
  return buffer;
}

// ZDICT_trainFromBuffer is the fastCover optimiser with these parameters and
// no threads of its own; with threads it tries the same candidates side by
// side and keeps the same best one, so the dictionary does not depend on the
// thread count (the optimiser could only differ on an exact tie of two
// candidates' compressed sizes).
size_t train(Bytes& dict, size_t capacity, const std::string& samples,
             const std::vector<size_t>& sizes, unsigned threads) {
  const auto count = static_cast<unsigned>(sizes.size());
  if (threads <= 1) {
    return ZDICT_trainFromBuffer(dict.data(), capacity, samples.data(), sizes.data(), count);
  }
  ZDICT_fastCover_params_t params{};
  params.d = 8;
  params.steps = 4;
  params.zParams.compressionLevel = ZSTD_CLEVEL_DEFAULT;
  params.nbThreads = threads;
  return ZDICT_optimizeTrainFromBuffer_fastCover(dict.data(), capacity, samples.data(),
                                                 sizes.data(), count, &params);
}

}  // namespace

Result<Bytes> train_dictionary(sqlite3* db, const std::vector<std::string>& samples,
                               int64_t dict_size, unsigned threads) {
  uint64_t total = 0;
  for (const auto& s : samples) total += s.size();
  std::string concatenated;
  concatenated.reserve(static_cast<size_t>(total));
  std::vector<size_t> sizes;
  sizes.reserve(samples.size());
  for (const auto& s : samples) {
    concatenated += s;
    sizes.push_back(s.size());
  }

  ROWPACK_ASSIGN_OR_RETURN(Bytes dict, reserve_dict_buffer(db, dict_size));
  const size_t written = train(dict, static_cast<size_t>(dict_size), concatenated, sizes, threads);
  if (ZDICT_isError(written)) {
    return Error("Training dictionary failed").caused_by(ZDICT_getErrorName(written));
  }
  dict.set_size(written);
  ROWPACK_DEBUG(kLog, "resulting dict has size {}", format_bytes(static_cast<int64_t>(written)));
  return dict;
}

namespace {

Result<Value> finish_group(sqlite3* db, TrainState& state) {
  const std::vector<std::string>& samples = state.reservoir.samples();
  uint64_t total = 0;
  for (const auto& s : samples) total += s.size();
  ROWPACK_DEBUG(kLog,
                "training dict of max size {}kB with {} samples of total size {}kB (of {} samples "
                "seen)",
                static_cast<size_t>(state.dict_size) / 1000, samples.size(), total / 1000,
                state.reservoir.seen());

  ROWPACK_ASSIGN_OR_RETURN(Bytes dict,
                           train_dictionary(db, samples, state.dict_size, state.threads));
  if (!state.save) return Blob{std::move(dict)};

  ROWPACK_RETURN_IF_ERROR(create_dict_table(db));
  std::optional<std::string_view> key;
  if (state.key) key = *state.key;
  ROWPACK_ASSIGN_OR_RETURN(int64_t id, insert_dict(db, key, dict.span()));
  ROWPACK_DEBUG(kLog, "inserted dict into _zstd_dicts with key {}, id {}",
                state.key ? std::string_view(*state.key) : std::string_view("null"), id);
  return id;
}

// zstd_train_dict(value, dict_size, sample_count)
struct TrainDict {
  using State = TrainState;
  static Result<std::unique_ptr<TrainState>> start(const Call& call) {
    return start_group(call, false);
  }
  static Status step(TrainState& state, const Call& call) { return add_value(state, call); }
  static Result<Value> finish(sqlite3* db, TrainState& state) { return finish_group(db, state); }
  static Error no_rows() { return Error("tried to train zstd dict on zero rows"); }
};

// zstd_train_dict_and_save(value, dict_size, sample_count, chooser_key)
struct TrainDictAndSave : TrainDict {
  static Result<std::unique_ptr<TrainState>> start(const Call& call) {
    return start_group(call, true);
  }
};

}  // namespace

constinit const AggregateCallbacks kTrainDict = aggregate_callbacks<TrainDict>;
constinit const AggregateCallbacks kTrainDictAndSave = aggregate_callbacks<TrainDictAndSave>;

}  // namespace rowpack
