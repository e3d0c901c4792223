// The rowpack command: enables and runs transparent compression on a user's
// database through the extension's own SQL functions, as any host would.
// One file per command (commands.h); this one parses the arguments and
// dispatches.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "database.h"
#include "options.h"
#include "output.h"

#ifndef ROWPACK_VERSION
#define ROWPACK_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  using namespace rowpack::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseOutcome parsed = parse_options(args);
  if (!parsed.options) {
    std::fprintf(stderr, "rowpack: %s\n", parsed.error.c_str());
    if (parsed.show_usage) {
      std::fputs(("\n" + help_text(std::nullopt)).c_str(), stderr);
    } else {
      std::fputs("(see rowpack --help)\n", stderr);
    }
    return kExitUsage;
  }
  const Options& o = *parsed.options;
  // The extension logs at info by default, and its advice on connection
  // settings would repeat at every slice; the tool shows only errors unless
  // asked to be verbose.
  if (std::getenv("ROWPACK_LOG") == nullptr) {
#if defined(_WIN32)
    _putenv_s("ROWPACK_LOG", o.verbose ? "info" : "error");
#else
    setenv("ROWPACK_LOG", o.verbose ? "info" : "error", 1);
#endif
  }
  // With --json, standard output carries the document alone.
  set_text_results(!o.json);
  std::string failure;
  try {
    switch (o.command) {
      case Command::Help: std::fputs(help_text(o.help_topic).c_str(), stdout); return 0;
      case Command::Version:
        std::printf("rowpack %s (SQLite %s)\n", ROWPACK_VERSION, sqlite3_libversion());
        return 0;
      case Command::Compress: return run_compress(o);
      case Command::Decompress: return run_decompress(o);
      case Command::Refresh: return run_refresh(o);
      case Command::Alter: return run_alter(o);
      case Command::Status: return run_status(o);
      case Command::Maintain: return run_maintain(o);
      case Command::Recompress: return run_recompress(o);
      case Command::Clean: return run_clean(o);
    }
  } catch (const Failure& f) {
    failure = f.message;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::fflush(stdout);
  std::fprintf(stderr, "rowpack: %s\n", failure.c_str());
  if (o.json) print_json_failure(command_name(o.command), failure, kExitFailure);
  return kExitFailure;
}
