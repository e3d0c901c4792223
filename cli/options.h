// Command-line parsing for the rowpack tool: pure, so it is tested directly.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rowpack::cli {

enum class Command { Help, Compress, Decompress, Refresh, Status, Maintain };

struct Options {
  Command command = Command::Help;
  std::string database;
  std::string table;
  std::string column;
  std::string chooser = "'[nodict]'";
  bool chooser_given = false;
  int level = 19;
  bool level_given = false;
  double time_limit = 2.0;  // seconds per maintenance slice
  double load = 1.0;
  bool verbose = false;
};

struct ParseOutcome {
  std::optional<Options> options;
  std::string error;  // set when options is empty and help was not asked for
};

ParseOutcome parse_options(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace rowpack::cli
