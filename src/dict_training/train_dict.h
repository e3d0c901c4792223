#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "sqlite/aggregate_adapter.h"
#include "sqlite/api.h"
#include "sqlite/value.h"

namespace rowpack {

// A dictionary of at most `dict_size` bytes trained from `samples`, on
// `threads` threads (the same dictionary for any count). Reads nothing of
// the database: the connection only bounds the size by its length limit.
Result<Bytes> train_dictionary(sqlite3* db, const std::vector<std::string>& samples,
                               int64_t dict_size, unsigned threads);

// zstd_train_dict and zstd_train_dict_and_save, for the registration.
extern const AggregateCallbacks kTrainDict;
extern const AggregateCallbacks kTrainDictAndSave;

}  // namespace rowpack
