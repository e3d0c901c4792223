// rowpack recompress: compresses the rows of groups' earlier dictionaries
// again with their current ones, where that saves enough.
#include <cstdio>
#include <string>

#include "columns.h"
#include "commands.h"
#include "database.h"
#include "messages.h"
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

}  // namespace

int run_recompress(const Options& o) {
  Database db(o.database, o.busy_timeout_ms);
  std::vector<Compressed> columns;
  for (const Compressed& c : compressed_columns(db)) {
    if (!table_is_gone(db, c.table)) columns.push_back(c);
  }
  if (columns.empty() || !has_group_dict_table(db)) {
    std::printf("no group of %s has been retrained: no row to compress again\n",
                o.database.c_str());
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
  for (size_t i = 0; i < columns.size(); ++i) {
    const int64_t after = stored_bytes(db, columns[i]);
    std::printf("%s.%s: %s stored, %s before\n", columns[i].table.c_str(),
                columns[i].column.c_str(), human_bytes(static_cast<double>(after)).c_str(),
                human_bytes(static_cast<double>(before[i])).c_str());
  }
  std::printf("%lld rows compressed again\n", static_cast<long long>(rewritten));
  if (more) {
    std::printf("work remains: run rowpack recompress %s again\n", shell_word(o.database).c_str());
  }
  const int64_t unused = unused_dictionaries(db);
  if (unused > 0) {
    std::printf("%lld %s no value uses any more: rowpack clean %s removes %s\n",
                static_cast<long long>(unused), unused == 1 ? "dictionary" : "dictionaries",
                shell_word(o.database).c_str(), unused == 1 ? "it" : "them");
  }
  return more ? kExitWorkRemains : 0;
}

}  // namespace rowpack::cli
