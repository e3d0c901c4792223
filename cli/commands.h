// The commands of rowpack, one file each; each returns the exit code.
#pragma once

#include <functional>

#include "options.h"

namespace rowpack::cli {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitWorkRemains = 10;

int run_compress(const Options& given);
// The same, with `before_enabling` run between the command's finding the
// column not enabled and its enabling it: where a second run started at the
// same moment enables it first. Tests put such a run there.
int run_compress(const Options& given, const std::function<void()>& before_enabling);
int run_decompress(const Options& given);
int run_refresh(const Options& given);
int run_alter(const Options& given);
int run_status(const Options& o);
int run_maintain(const Options& o);
int run_recompress(const Options& o);
int run_clean(const Options& o);

}  // namespace rowpack::cli
