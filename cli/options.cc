/*
 * Turns the command line into an Options value or an error text, and builds the help texts. kVerbs
 * describes the commands and kOptionSpecs the options; parse_options looks up each argument that
 * starts with a dash through spelling, stores its value, and checks command, operand count and
 * allowed options once the whole line is read. Nothing is printed and no database is opened here:
 * the caller gets a ParseOutcome whose options are set exactly when its error is empty. help_text
 * reads the same kVerbs table, so a command's name, operands and help stay together.
 */
#include "options.h"

#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "rules/config.h"

namespace rowpack::cli {

namespace {

// help_text appends this to every help text. Apart from the level figures, ranges and defaults are
// typed by hand here and in the command texts, so a change of a limit or default in options.h must
// be repeated in them.
constexpr const char* kCommonOptions =
    R"(options for every command:
  --busy-timeout MS   wait up to MS milliseconds for another connection's
                      lock, 0..3600000 (default 5000)
  -v, --verbose       show the extension's info and warning log lines
  -q, --quiet         no progress lines on standard error (errors and results
                      stay)
  -h, --help          this text; `rowpack COMMAND --help` for one command
  -V, --version       the version of rowpack and of its SQLite

Progress goes to standard error, results to standard output. An option's
value follows it or is attached: --level 3, --level=3, -l3.
)";

// Ends with a blank line of its own, since help_text adds kCommonOptions directly behind it,
// whereas a command's text gets a newline in between.
constexpr const char* kGeneral =
    R"(usage: rowpack COMMAND DB [arguments] [options]

Transparent zstd compression for a column of an SQLite table. The table keeps
its name (it becomes a view), so applications keep working unchanged.

commands:
  compress DB TABLE COLUMN    compress a column and everything pending in it
  decompress DB TABLE COLUMN  undo compress
  refresh DB TABLE            rebuild the view after a change of the backing table
  alter DB TABLE SQL          change a compressed table's schema (ALTER TABLE, ...)
  status DB                   rows, pending rows, sizes and dictionaries
  maintain DB                 compress the rows written since (for cron)
  recompress DB               compress rows of earlier dictionaries again
  clean DB                    remove the dictionaries that no value uses

)";

constexpr const char* kExitCodes =
    "\nexit codes: 0 success, 1 failure, 2 usage error, 10 compressible rows remain\n";

// {levels} and {default_level} are placeholders that help_text fills in. It replaces the first
// occurrence of each, so a second one would reach the user as it stands.
constexpr const char* kCompress =
    R"(usage: rowpack compress DB TABLE COLUMN [options]

Enables compression of TABLE.COLUMN (if not enabled yet), compresses every
pending row, reclaims the freed space and reports the sizes. A column that is
compressed already keeps its settings: a different --level or --chooser is
refused (decompress it first).

Without --chooser, the whole column shares one dictionary when it holds
enough data to train one (500 kB of values), and is compressed without a
dictionary otherwise; the output says which.

The work runs in slices of at most --time-limit seconds, each a write
transaction of its own; between slices, other connections get their turn to
write, so applications can keep using the database.

Before it starts, compress says how long the run is expected to take,
measured on a sample, at the level and at level 3. The default level stores
the smallest files and is the slowest: on the apt package index, level 3
stored 18 % more in a quarter of the time. A column that a sample shows
would grow (short values, too few for a dictionary) is refused unless
--force.

options:
  --chooser EXPR      SQL expression naming each row's dictionary group: rows
                      with equal values share a dictionary, NULL leaves a row
                      uncompressed, '[nodict]' compresses without dictionary
  -l, --level N       zstd level, {levels} (default {default_level})
  -t, --time-limit S  length of one slice in seconds, 0..3600 (default 2)
  --load L            share of the time spent in slices, 0.01..1 (default 1)
  -j, --jobs N        threads that compress, 0 = one per core (default 0)
  --force             compress even a column that a sample shows would grow
  --json              what was done as one JSON document, for scripts
)";

constexpr const char* kDecompress =
    R"(usage: rowpack decompress DB TABLE COLUMN [options]

Undoes compress: restores every value of TABLE.COLUMN, makes TABLE a plain
table again once no column of it is compressed, reclaims the space and
reports the sizes. Also removes the configuration of a dropped table.
)";

constexpr const char* kRefresh =
    R"(usage: rowpack refresh DB TABLE [options]

Rebuilds TABLE's view and triggers after a change of its backing table
_TABLE_zstd (ALTER TABLE ... ADD, RENAME or DROP COLUMN).
)";

constexpr const char* kAlter =
    R"(usage: rowpack alter DB TABLE SQL [options]

Applies one schema change, written as for the plain table, to the compressed
TABLE: ALTER TABLE TABLE ADD, RENAME or DROP [COLUMN], RENAME TO, CREATE
[UNIQUE] INDEX ... ON TABLE, DROP INDEX, DROP TABLE, or CREATE TABLE TABLE(...)
with the table's whole new definition (a rebuild, which keeps every
compressed value as it is stored). All of it happens, or none of it.

options:
  --dry-run           print the statements the change would run, change nothing
)";

constexpr const char* kStatus =
    R"(usage: rowpack status DB [options]

Rows, pending rows (and why they wait), sizes, ratio and dictionaries of
every compressed column, and of each of its dictionary groups: rows, sizes
before and after, ratio, the dictionary's size and age, and whether the
group's data seems to have drifted away from its dictionary. A column whose
table is gone is shown with the command that removes its configuration.

options:
  --json              the same as one JSON document, for scripts
)";

constexpr const char* kMaintain =
    R"(usage: rowpack maintain DB [options]

Compresses the rows that applications wrote since the last run, in every
compressed column (for cron). Runs one slice, or with --until-done as many as
it takes, and reports how many rows remain pending.

options:
  -t, --time-limit S  length of one slice in seconds, 0..3600 (default 2)
  --load L            share of the time spent in slices, 0.01..1 (default 1)
  -j, --jobs N        threads that compress, 0 = one per core (default 0)
  --until-done        run slices until no work is left (or none progresses)
  --vacuum            reclaim free pages afterwards (VACUUM, or an
                      incremental vacuum with auto_vacuum=incremental)
  --json              what was done as one JSON document, for scripts
)";

constexpr const char* kRecompress =
    R"(usage: rowpack recompress DB [options]

When a group's data has drifted, maintenance trains the group a new
dictionary for the rows that follow. This compresses the group's earlier
rows again with it, newest first, as far as they get smaller by at least
the column's recompress_min_gain (or --min-gain): the older rows, the ones
the earlier dictionary was made for, keep it. Runs in slices like compress;
afterwards, `rowpack clean` removes the dictionaries no value uses any more.

options:
  --min-gain G        share of their size that rows must save, 0.001..0.9,
                      for columns that set none (default 0.05)
  -t, --time-limit S  length of one slice in seconds, 0..3600 (default 2)
  --load L            share of the time spent in slices, 0.01..1 (default 1)
  -j, --jobs N        threads that compress, 0 = one per core (default 0)
  --json              what was done as one JSON document, for scripts
)";

constexpr const char* kClean =
    R"(usage: rowpack clean DB [options]

Removes the dictionaries that maintenance made and no compressed value uses
any more (after decompress, say). A dictionary that some value uses is never
removed, nor one saved with zstd_train_dict_and_save for the value functions
(select zstd_delete_dict(ID) deletes one of those).
)";

struct Verb {
  const char* name;
  Command command;
  // Counts DB too: compress takes 3, so parse_options expects 4 positional arguments with the
  // command's name.
  size_t operands;  // after the command's name
  const char* needs;
  const char* help;
};

// Help and Version have no row: parse_options and command_name handle them apart. A new command
// also needs a line in kGeneral and, for options that not every command accepts, its place in the
// restrictions of parse_options.
constexpr Verb kVerbs[] = {
    {"compress", Command::Compress, 3, "DB TABLE COLUMN", kCompress},
    {"decompress", Command::Decompress, 3, "DB TABLE COLUMN", kDecompress},
    {"refresh", Command::Refresh, 2, "DB TABLE", kRefresh},
    {"alter", Command::Alter, 3, "DB TABLE SQL", kAlter},
    {"status", Command::Status, 1, "DB", kStatus},
    {"maintain", Command::Maintain, 1, "DB", kMaintain},
    {"recompress", Command::Recompress, 1, "DB", kRecompress},
    {"clean", Command::Clean, 1, "DB", kClean},
};

// Matches the whole name, case included. The pointer leads into the constant table, so it stays
// valid; nullptr means no such command.
const Verb* find_verb(const std::string& name) {
  for (const Verb& v : kVerbs) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

// std::stod throws on text that is no number or is out of range, but stops quietly at trailing
// characters, which the comparison with used catches: "2s" is refused. "nan" must be refused here,
// because the callers' range checks all compare false for it. out may have changed even when the
// result is false.
bool parse_double(const std::string& s, double& out) {
  try {
    size_t used = 0;
    out = std::stod(s, &used);
    return used == s.size() && std::isfinite(out);
  } catch (...) {
    return false;
  }
}

// std::from_chars takes a minus sign but no plus sign and no leading blanks, and reports overflow
// through ec. "3.5" stops at the dot, so p is not at the end and the text is refused.
bool parse_int(const std::string& s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool applies(Command command, std::initializer_list<Command> to) {
  for (Command c : to) {
    if (c == command) return true;
  }
  return false;
}

struct OptionSpec {
  std::string_view name;  // the long form, by which the parser knows it
  char short_name;        // 0: none
  bool takes_value;
};

// Each name must match a branch in parse_options: an option listed here without one would be
// accepted and have no effect.
constexpr OptionSpec kOptionSpecs[] = {
    {"--help", 'h', false},      {"--version", 'V', false},  {"--verbose", 'v', false},
    {"--quiet", 'q', false},     {"--chooser", 0, true},     {"--level", 'l', true},
    {"--time-limit", 't', true}, {"--load", 0, true},        {"--busy-timeout", 0, true},
    {"--jobs", 'j', true},       {"--min-gain", 0, true},    {"--json", 0, false},
    {"--force", 0, false},       {"--until-done", 0, false}, {"--vacuum", 0, false},
    {"--dry-run", 0, false},
};

struct Spelled {
  const OptionSpec* spec = nullptr;  // nothing: no such option
  // Set but empty for "--level=", unset for "--level": only the unset one makes the parser look at
  // the next argument.
  std::optional<std::string> attached;
};

// --name, --name=value, -x, and -xVALUE for a short option that takes one.
Spelled spelling(const std::string& given) {
  if (given.rfind("--", 0) == 0) {
    // Splits at the first equals sign, so the value may hold more of them: --chooser=a=b gives
    // "a=b". Without one, eq is npos and substr takes the whole argument.
    const size_t eq = given.find('=');
    const std::string_view name = std::string_view(given).substr(0, eq);
    for (const OptionSpec& spec : kOptionSpecs) {
      if (spec.name != name) continue;
      if (eq == std::string::npos) return {&spec, std::nullopt};
      return {&spec, given.substr(eq + 1)};
    }
    return {};
  }
  for (const OptionSpec& spec : kOptionSpecs) {
    // Reading given[1] relies on the caller, which passes on only arguments of at least two
    // characters.
    if (spec.short_name == 0 || given[1] != spec.short_name) continue;
    if (given.size() == 2) return {&spec, std::nullopt};
    // -l3 yields "3". Short flags cannot be bundled: in -vq, v takes no value, so the loop finds
    // nothing and the argument is unknown.
    if (spec.takes_value) return {&spec, given.substr(2)};
  }
  return {};
}

}  // namespace

std::string command_name(Command command) {
  for (const Verb& v : kVerbs) {
    if (v.command == command) return v.name;
  }
  return command == Command::Version ? "version" : "help";
}

// The accepted range is where zstd's levels and those of the configuration overlap: from the
// higher of the two lower ends to the lower of the two upper ends.
int min_level() { return std::max(ZSTD_minCLevel(), kMinConfigLevel); }
int max_level() { return std::min(ZSTD_maxCLevel(), kMaxConfigLevel); }

std::string help_text(std::optional<Command> topic) {
  for (const Verb& v : kVerbs) {
    // An empty topic differs from every command, so it falls through to the general usage, as do
    // Help and Version.
    if (topic != v.command) continue;
    std::string text = std::string(v.help) + "\n" + kCommonOptions + kExitCodes;
    // The figures the parser checks against, not copies of them.
    const std::pair<std::string_view, std::string> figures[] = {
        {"{levels}", std::to_string(min_level()) + ".." + std::to_string(max_level())},
        {"{default_level}", std::to_string(kDefaultLevel)},
    };
    for (const auto& [name, figure] : figures) {
      if (const size_t at = text.find(name); at != std::string::npos) {
        text.replace(at, name.size(), figure);
      }
    }
    return text;
  }
  return std::string(kGeneral) + kCommonOptions + kExitCodes;
}

// Reads the whole line first and then ranks what it found: help, version, unknown option, missing
// command, unknown command, first bad option value, operand count, misplaced option. The order of
// the returns is that ranking, so moving one changes which message the user sees.
ParseOutcome parse_options(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> positional;
  // The first mistake is reported, unless help was asked for anywhere on
  // the line: then the help of the command named is what the user wants.
  std::string error;
  // An unknown option is reported even before a missing command: `rowpack
  // -x` is a mistyped option, not a forgotten command.
  std::string unknown;
  bool help = false;
  bool version = false;
  bool time_limit_given = false;
  bool load_given = false;
  bool jobs_given = false;
  bool min_gain_given = false;
  const auto fail = [&error](std::string message) {
    if (error.empty()) error = std::move(message);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& given = args[i];
    // A lone dash and an empty argument are operands. Any other operand must not begin with a
    // dash, or it would be read as an option.
    if (given.size() < 2 || given[0] != '-') {
      positional.push_back(given);
      continue;
    }
    const Spelled spelled = spelling(given);
    if (spelled.spec == nullptr) {
      // Scanning goes on so that a later --help is still seen. Whether an unknown option takes a
      // value cannot be told, so the next argument is read on its own.
      if (unknown.empty()) unknown = "unknown option " + given;
      continue;
    }
    const std::string_view a = spelled.spec->name;
    if (!spelled.spec->takes_value && spelled.attached) {
      fail(std::string(a) + " takes no value");
      continue;
    }
    // The value: attached (--level=3, -j2) or the next argument, whatever
    // it looks like, so that --level -5 is a level.
    std::optional<std::string> value = spelled.attached;
    // The increment consumes the argument: in "--level --json" the level is "--json", which fails
    // to parse, and JSON output is not switched on.
    if (spelled.spec->takes_value && !value && i + 1 < args.size()) value = args[++i];
    const std::string v = value.value_or("");
    if (a == "--help") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--chooser") {
      if (!value) fail("--chooser needs an SQL expression");
      o.chooser = v;
      o.chooser_given = true;
    } else if (a == "--level") {
      // A refused number may already stand in o.level, but the recorded error then keeps o from
      // being returned for a command that would use it. A repeated --level overwrites the earlier
      // one.
      if (!value || !parse_int(v, o.level) || o.level < min_level() || o.level > max_level()) {
        fail("--level needs a zstd level from " + std::to_string(min_level()) + " to " +
             std::to_string(max_level()));
      }
      // Recorded apart from the value, because --level 19 equals the default and could not be told
      // from no option at all.
      o.level_given = true;
    } else if (a == "--time-limit") {
      if (!value || !parse_double(v, o.time_limit) || o.time_limit < 0 ||
          o.time_limit > kMaxTimeLimitSecs) {
        fail("--time-limit needs a number of seconds from 0 to 3600");
      }
      time_limit_given = true;
    } else if (a == "--load") {
      if (!value || !parse_double(v, o.load) || o.load < kMinLoad || o.load > 1) {
        fail("--load needs a number from 0.01 to 1");
      }
      load_given = true;
    } else if (a == "--busy-timeout") {
      // No flag records that this was given, as every command accepts it.
      if (!value || !parse_int(v, o.busy_timeout_ms) || o.busy_timeout_ms < 0 ||
          o.busy_timeout_ms > kMaxBusyTimeoutMs) {
        fail("--busy-timeout needs a number of milliseconds from 0 to 3600000");
      }
    } else if (a == "--jobs") {
      if (!value || !parse_int(v, o.jobs) || o.jobs < 0 || o.jobs > kMaxJobs) {
        fail("--jobs needs a number of threads from 0 (one per core) to " +
             std::to_string(kMaxJobs));
      }
      jobs_given = true;
    } else if (a == "--min-gain") {
      if (!value || !parse_double(v, o.min_gain) || o.min_gain < 0.001 || o.min_gain > 0.9) {
        fail("--min-gain needs a share from 0.001 to 0.9");
      }
      min_gain_given = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--force") {
      o.force = true;
    } else if (a == "--until-done") {
      o.until_done = true;
    } else if (a == "--vacuum") {
      o.vacuum = true;
    } else if (a == "--dry-run") {
      o.dry_run = true;
    }
  }
  const Verb* verb = positional.empty() ? nullptr : find_verb(positional[0]);
  if (help || (!positional.empty() && positional[0] == "help")) {
    o.command = Command::Help;
    // `rowpack help compress` finds no verb in "help" and takes the topic from the second word;
    // `rowpack compress --help` has it already. With no known name the topic stays empty, which
    // gives the general usage.
    if (verb == nullptr && positional.size() > 1) verb = find_verb(positional[1]);
    if (verb != nullptr) o.help_topic = verb->command;
    return {o, "", false};
  }
  if (version) {
    o.command = Command::Version;
    return {o, "", false};
  }
  if (!unknown.empty()) return {std::nullopt, unknown, false};
  if (positional.empty()) return {std::nullopt, "no command given", true};
  if (verb == nullptr) return {std::nullopt, "unknown command " + positional[0], true};
  if (!error.empty()) return {std::nullopt, error, false};
  o.command = verb->command;
  // The 1 stands for the command's name, positional[0]. Passing this check is what makes the
  // indexing of positional at the end valid.
  if (positional.size() != verb->operands + 1) {
    return {std::nullopt, positional[0] + " needs " + verb->needs, false};
  }
  struct Restriction {
    bool given;
    const char* option;
    std::initializer_list<Command> commands;
    const char* where;
  };
  // Options that every command accepts, such as --busy-timeout, have no row. The list of commands
  // decides, while the last text is only shown, so the two must be changed together.
  const Restriction restrictions[] = {
      {o.chooser_given, "--chooser", {Command::Compress}, "compress"},
      {o.level_given, "--level", {Command::Compress}, "compress"},
      {time_limit_given,
       "--time-limit",
       {Command::Compress, Command::Maintain, Command::Recompress},
       "compress, maintain and recompress"},
      {load_given,
       "--load",
       {Command::Compress, Command::Maintain, Command::Recompress},
       "compress, maintain and recompress"},
      {jobs_given,
       "--jobs",
       {Command::Compress, Command::Maintain, Command::Recompress},
       "compress, maintain and recompress"},
      {min_gain_given, "--min-gain", {Command::Recompress}, "recompress"},
      {o.json,
       "--json",
       {Command::Compress, Command::Maintain, Command::Recompress, Command::Status},
       "compress, maintain, recompress and status"},
      {o.force, "--force", {Command::Compress}, "compress"},
      {o.until_done, "--until-done", {Command::Maintain}, "maintain"},
      {o.vacuum, "--vacuum", {Command::Maintain}, "maintain"},
      {o.dry_run, "--dry-run", {Command::Alter}, "alter"},
  };
  for (const Restriction& r : restrictions) {
    // `rowpack status DB --level 3` ends here with "--level only applies to compress". With
    // several misplaced options, the first in the table is reported, not the first typed.
    if (r.given && !applies(o.command, r.commands)) {
      return {std::nullopt, std::string(r.option) + " only applies to " + r.where, false};
    }
  }
  // Every verb takes at least DB, so positional[1] exists.
  o.database = positional[1];
  if (verb->operands >= 2) o.table = positional[2];
  // The third operand is the SQL text for alter and the column for compress and decompress.
  if (verb->operands >= 3) {
    (o.command == Command::Alter ? o.statement : o.column) = positional[3];
  }
  return {o, "", false};
}

}  // namespace rowpack::cli
