// Command-line parsing for the rowpack tool: pure, so it is tested directly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rules/maintenance_math.h"

namespace rowpack::cli {

enum class Command {
  Help,
  Version,
  Compress,
  Decompress,
  Refresh,
  Alter,
  Status,
  Maintain,
  Recompress,
  Clean
};

// Bounds checked at parsing, so that nothing the extension would refuse
// later (or take for hours) gets that far.
inline constexpr double kMaxTimeLimitSecs = 3600;
inline constexpr double kMinLoad = 0.01;
inline constexpr int kMaxBusyTimeoutMs = 3600 * 1000;
// The extension's own limit, so that a usage error never gets as far as a
// change of the schema.
inline constexpr int kMaxJobs = static_cast<int>(rowpack::maintenance::kMaxThreads);
inline constexpr int kDefaultLevel = 19;

// The levels --level accepts: zstd's own that a configuration can hold.
// zstd would quietly take a level above its highest for its highest, and
// the configuration would keep a number that means something else.
int min_level();
int max_level();

struct Options {
  Command command = Command::Help;
  std::optional<Command> help_topic;  // Help: the command whose help was asked for
  std::string database;
  std::string table;
  std::string column;
  std::string chooser;  // not given: chosen from the column's size
  bool chooser_given = false;
  int level = kDefaultLevel;
  bool level_given = false;
  double time_limit = 2.0;  // seconds per maintenance slice
  double load = 1.0;
  int jobs = 0;  // compressing threads; 0: one per core
  int busy_timeout_ms = 5000;
  bool until_done = false;
  bool vacuum = false;
  bool verbose = false;
  bool quiet = false;     // no progress lines; errors and results stay
  bool json = false;      // one JSON document on standard output, for scripts
  bool force = false;     // compress: also a column that compression makes larger
  std::string statement;  // alter: the schema change, written for the table
  bool dry_run = false;   // alter: print the statements instead of running them
  // recompress: the share of their size that rows must save, in columns
  // that set none of their own.
  double min_gain = 0.05;
};

struct ParseOutcome {
  std::optional<Options> options;
  std::string error;  // set when options is empty
  // The error is about the command itself (none, or an unknown one): the
  // general usage helps more than one command's.
  bool show_usage = false;
};

ParseOutcome parse_options(const std::vector<std::string>& args);

// The command's name as typed: "compress".
std::string command_name(Command command);

// The general usage, or one command's help.
std::string help_text(std::optional<Command> topic);

}  // namespace rowpack::cli
