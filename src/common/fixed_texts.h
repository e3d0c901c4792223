// Texts that callers and stored databases rely on, kept word for word in
// this one place: programs compare what enabling and disabling return with
// "Done!", scripts wait for the end-of-maintenance log line, and hosts tell
// an old SQLite by the load error. Rewording any of them breaks someone; a
// change here is a change of the external behaviour.
#pragma once

#include <string_view>

namespace rowpack::fixed_texts {

// What zstd_enable_transparent, zstd_disable_transparent and
// zstd_refresh_transparent return.
inline constexpr std::string_view kDone = "Done!";

// The info line of a maintenance call that left nothing to do.
inline constexpr std::string_view kMaintenanceCompleted = "All maintenance work completed!";

// What anything thrown becomes before it could reach SQLite.
inline constexpr std::string_view kUnwindingPanic = "unwinding panic";

// The load error on an SQLite older than the extension needs:
// "{kVersionMismatch}: {running} < {required}".
inline constexpr std::string_view kVersionMismatch = "SQLite version mismatch";

}  // namespace rowpack::fixed_texts
