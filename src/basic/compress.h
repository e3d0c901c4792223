#pragma once

#include "sqlite/call.h"

namespace rowpack {

// zstd_compress(data [, level [, dictionary [, compact]]])
Result<Value> zstd_compress(Call& call);
// zstd_compress_col(data, level, dictionary, compact): a NULL dictionary
// leaves the value uncompressed (its bytes come back as a blob).
Result<Value> zstd_compress_col(Call& call);

}  // namespace rowpack
