#pragma once

#include "create_extension/call.h"

namespace rowpack {

// zstd_decompress(data, output_text [, dictionary [, compact]])
Result<Value> zstd_decompress(Call& call);
// zstd_decompress_col(data, output_text, dictionary, compact): a NULL
// dictionary means the stored value was never compressed; it comes back as is.
Result<Value> zstd_decompress_col(Call& call);

}  // namespace rowpack
