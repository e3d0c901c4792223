#pragma once

#include "sqlite/aggregate_adapter.h"

namespace rowpack {

// zstd_train_dict and zstd_train_dict_and_save, for the registration.
extern const AggregateCallbacks kTrainDict;
extern const AggregateCallbacks kTrainDictAndSave;

}  // namespace rowpack
