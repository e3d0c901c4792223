// The commands of rowpack, one file each; each returns the exit code.
#pragma once

#include "options.h"

namespace rowpack::cli {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitWorkRemains = 10;

int run_compress(const Options& given);
int run_decompress(const Options& given);
int run_refresh(const Options& given);
int run_alter(const Options& given);
int run_status(const Options& o);
int run_maintain(const Options& o);
int run_recompress(const Options& o);
int run_clean(const Options& o);

}  // namespace rowpack::cli
