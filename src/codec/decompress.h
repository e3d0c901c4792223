#pragma once

#include "sqlite/call.h"

namespace rowpack {

// zstd_decompress(data, output_text [, dictionary [, compact]])
Result<Value> zstd_decompress(Call& call);
// zstd_decompress_col(data, output_text, dictionary, compact): a NULL
// dictionary means the stored value was never compressed; it comes back as is.
Result<Value> zstd_decompress_col(Call& call);
// zstd_decompress_col(data, output_text, dictionary, compact, db_tag,
// location, rowid), the form the generated views call: dictionary ids are
// looked up in the database whose schema holds a view containing the text
// db_tag, and every failure names location and rowid.
Result<Value> zstd_decompress_view_col(Call& call);

}  // namespace rowpack
