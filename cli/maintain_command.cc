// rowpack maintain: compresses the rows written since (for cron).
#include <cstdio>
#include <string>

#include "columns.h"
#include "commands.h"
#include "database.h"
#include "messages.h"
#include "rules/names.h"
#include "slices.h"

namespace rowpack::cli {

int run_maintain(const Options& o) {
  Database db(o.database, o.busy_timeout_ms);
  std::vector<Compressed> columns;
  for (const Compressed& c : compressed_columns(db)) {
    if (!table_is_gone(db, c.table)) columns.push_back(c);
  }
  const WorkOutcome work = run_slices(db, o, columns, o.until_done);
  int64_t left = 0;
  for (const Compressed& c : columns) {
    const int64_t pending = pending_rows(db, c);
    std::printf("%s.%s: %lld rows pending\n", c.table.c_str(), c.column.c_str(),
                static_cast<long long>(pending));
    if (pending > 0) left += report_pending(db, o, c, work, "  ");
  }
  if (o.vacuum) reclaim_and_report(db, o);
  const bool remains = work.more && left > 0;
  std::printf(remains ? "maintenance work remains\n" : "all maintenance work done\n");
  return remains ? kExitWorkRemains : 0;
}

}  // namespace rowpack::cli
