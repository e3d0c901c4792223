#include "options.h"

#include <charconv>
#include <cmath>

namespace rowpack::cli {

const char* const kUsage =
    R"(usage: rowpack <command> [arguments]

Transparent zstd compression for a column of an SQLite table. The table keeps
its name (it becomes a view), so applications keep working unchanged.

commands:
  compress DB TABLE COLUMN [options]
      Enable compression of TABLE.COLUMN (if not enabled yet), compress all
      pending rows, reclaim the freed space and report the sizes. A column
      that is compressed already keeps its settings: a different --level or
      --chooser is refused (decompress it first).
        --chooser EXPR    SQL expression naming each row's dictionary group;
                          '[nodict]' (default) compresses without dictionaries
        --level N         zstd level, -128..127 (default 19)
        --time-limit S    length of one maintenance slice in seconds (default 2)
        --load L          target share of time spent writing, > 0 (default 1)
  decompress DB TABLE COLUMN
      Undo compress: restore every value of TABLE.COLUMN, make TABLE a plain
      table again once no column of it is compressed, reclaim the space and
      report the sizes. Also removes the configuration of a dropped table.
  refresh DB TABLE
      Rebuild TABLE's view and triggers after a change of its backing table
      _TABLE_zstd (ALTER TABLE ... ADD, RENAME or DROP COLUMN).
  status DB
      Rows, pending rows, sizes, ratio and dictionaries of every compressed
      column; a column whose table is gone is shown with the command that
      removes its configuration.
  maintain DB [--time-limit S] [--load L]
      One maintenance pass (for cron). Exit code 0: all done; 10: work remains.

options for every command:
  -v, --verbose           show the extension's info and warning log lines
  -h, --help              this text

exit codes: 0 success, 1 failure, 2 usage error, 10 maintenance work remains
)";

namespace {

bool parse_double(const std::string& s, double& out) {
  try {
    size_t used = 0;
    out = std::stod(s, &used);
    return used == s.size() && std::isfinite(out);
  } catch (...) {
    return false;
  }
}

bool parse_int(const std::string& s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

ParseOutcome parse_options(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") return {o, ""};
    if (a == "-v" || a == "--verbose") {
      o.verbose = true;
    } else if (a == "--chooser") {
      if (!value(o.chooser)) return {std::nullopt, "--chooser needs an SQL expression"};
      o.chooser_given = true;
    } else if (a == "--level") {
      if (!value(v) || !parse_int(v, o.level) || o.level < -128 || o.level > 127) {
        return {std::nullopt, "--level needs an integer from -128 to 127"};
      }
      o.level_given = true;
    } else if (a == "--time-limit") {
      if (!value(v) || !parse_double(v, o.time_limit) || o.time_limit < 0) {
        return {std::nullopt, "--time-limit needs a number of seconds >= 0"};
      }
    } else if (a == "--load") {
      if (!value(v) || !parse_double(v, o.load) || !(o.load > 0)) {
        return {std::nullopt, "--load needs a number greater than 0"};
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return {std::nullopt, "unknown option " + a};
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty()) return {o, ""};  // no command: help
  const std::string& cmd = positional[0];
  if (cmd == "help") return {o, ""};
  struct Verb {
    const char* name;
    Command command;
    size_t operands;  // after the command's name
    const char* needs;
  };
  static constexpr Verb kVerbs[] = {
      {"compress", Command::Compress, 3, "DB TABLE COLUMN"},
      {"decompress", Command::Decompress, 3, "DB TABLE COLUMN"},
      {"refresh", Command::Refresh, 2, "DB TABLE"},
      {"status", Command::Status, 1, "DB"},
      {"maintain", Command::Maintain, 1, "DB"},
  };
  const Verb* verb = nullptr;
  for (const Verb& v : kVerbs) {
    if (cmd == v.name) verb = &v;
  }
  if (verb == nullptr) return {std::nullopt, "unknown command " + cmd};
  o.command = verb->command;
  if (positional.size() != verb->operands + 1) {
    return {std::nullopt, cmd + " needs " + verb->needs};
  }
  if (o.command != Command::Compress && o.chooser_given) {
    return {std::nullopt, "--chooser only applies to compress"};
  }
  if (o.command != Command::Compress && o.level_given) {
    return {std::nullopt, "--level only applies to compress"};
  }
  o.database = positional[1];
  if (verb->operands >= 2) o.table = positional[2];
  if (verb->operands >= 3) o.column = positional[3];
  return {o, ""};
}

}  // namespace rowpack::cli
