// rowpack recompress: compresses the rows of groups' earlier dictionaries
// again with their current ones, where that saves enough.
#include <cstdio>
#include <string>

#include "columns.h"
#include "commands.h"
#include "database.h"
#include "messages.h"
#include "output.h"
#include "rules/names.h"
#include "slices.h"

namespace rowpack::cli {

namespace {

// Dictionaries no value uses: those the clean-up would remove (maintenance's
// own; an application's may be used by values the extension cannot see).
int64_t unused_dictionaries(Database& db) {
  return to_int(db.scalar("select count(*) from _zstd_dicts where id > 0 and " +
                          maintenance_dict_condition(db) + " and not zstd_dict_in_use(id)"));
}

// "5.40 MB -> 5.35 MB stored, 52.1 kB less".
std::string stored_change(int64_t before, int64_t after) {
  std::string text = human_bytes(static_cast<double>(before)) + " -> " +
                     human_bytes(static_cast<double>(after)) + " stored";
  if (after < before) {
    text += ", " + human_bytes(static_cast<double>(before - after)) + " less";
  } else if (after > before) {
    // An application's writes meanwhile, not the recompression.
    text +=
        ", " + human_bytes(static_cast<double>(after - before)) + " more (rows written meanwhile)";
  }
  return text;
}

}  // namespace

int run_recompress(const Options& o) {
  Database db(o.database, o.busy_timeout_ms);
  std::vector<Compressed> columns;
  for (const Compressed& c : compressed_columns(db)) {
    if (!table_is_gone(db, c.table)) columns.push_back(c);
  }
  if (columns.empty() || !has_group_dict_table(db)) {
    say("no group of %s has been retrained: no row to compress again\n", o.database.c_str());
    if (o.json) {
      JsonResult json("recompress");
      json.number("rows_compressed_again", 0);
      json.boolean("work_remains", false);
      json.print(0);
    }
    return 0;
  }
  std::vector<int64_t> before;
  before.reserve(columns.size());
  for (const Compressed& c : columns) before.push_back(stored_bytes(db, c));

  char call[160];
  std::snprintf(call, sizeof call, "select zstd_recompress_old_rows(%.17g, 1, %.17g, %d)",
                o.time_limit, o.min_gain, o.jobs);
  int64_t rewritten = 0;
  bool more = true;
  while (more) {
    const SliceResult slice = run_slice_of(db, o, call);
    rewritten += slice.changes;
    more = slice.more;
    // A slice that wrote nothing made no progress: a further one would not
    // either.
    if (more && slice.changes == 0) break;
    if (more) pause_after_slice(o, slice.took);
  }
  // What the rows compressed again take now against before, per column
  // and in all: the difference in bytes too, which rounding to three
  // digits would hide.
  std::vector<int64_t> after;
  int64_t before_total = 0;
  int64_t after_total = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    after.push_back(stored_bytes(db, columns[i]));
    before_total += before[i];
    after_total += after[i];
    if (after[i] != before[i]) {
      say("%s.%s: %s\n", columns[i].table.c_str(), columns[i].column.c_str(),
          stored_change(before[i], after[i]).c_str());
    }
  }
  if (rewritten == 0) {
    say("0 rows compressed again\n");
  } else {
    say("%lld rows compressed again: %s\n", static_cast<long long>(rewritten),
        stored_change(before_total, after_total).c_str());
  }
  if (more) say("work remains: run rowpack recompress %s again\n", shell_word(o.database).c_str());
  const int64_t unused = unused_dictionaries(db);
  if (unused > 0) {
    say("%lld %s no value uses any more: rowpack clean %s removes %s\n",
        static_cast<long long>(unused), unused == 1 ? "dictionary" : "dictionaries",
        shell_word(o.database).c_str(), unused == 1 ? "it" : "them");
  }
  const int exit_code = more ? kExitWorkRemains : 0;
  if (o.json) {
    JsonResult json("recompress");
    write_columns(json, columns, [&](size_t i) {
      json.number("bytes_stored_before", before[i]);
      json.number("bytes_stored_after", after[i]);
    });
    json.number("rows_compressed_again", rewritten);
    json.number("unused_dictionaries", unused);
    json.boolean("work_remains", more);
    json.print(exit_code);
  }
  return exit_code;
}

}  // namespace rowpack::cli
