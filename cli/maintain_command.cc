// rowpack maintain: compresses the rows written since (for cron).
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

// Runs the slices first and counts afterwards, so the pending figures show what this run left
// behind. Returns kExitWorkRemains or 0, the same code that the JSON document carries.
int run_maintain(const Options& o) {
  Database db(o.database, o.busy_timeout_ms);
  std::vector<Compressed> columns;
  for (const Compressed& c : compressed_columns(db)) {
    // A column whose table is gone takes no part in anything below: no slices, no count, no entry
    // in the JSON.
    if (!table_is_gone(db, c.table)) columns.push_back(c);
  }
  const WorkOutcome work = run_slices(db, o, columns, o.until_done);
  int64_t left = 0;
  // Runs parallel to columns: the JSON callback below looks up pending[i] by the column's index.
  std::vector<int64_t> pending;
  for (const Compressed& c : columns) {
    pending.push_back(pending_rows(db, c));
    say("%s.%s: %lld rows pending\n", c.table.c_str(), c.column.c_str(),
        static_cast<long long>(pending.back()));
    if (pending.back() > 0) left += report_pending(db, o, c, work, "  ");
  }
  std::string reclaimed;
  if (o.vacuum) reclaimed = reclaim_and_report(db, o);
  // Both must hold: rows that still wait when the slices report no more work do not make the run
  // return kExitWorkRemains.
  const bool remains = work.more && left > 0;
  say(remains ? "maintenance work remains\n" : "all maintenance work done\n");
  const int exit_code = remains ? kExitWorkRemains : 0;
  if (o.json) {
    JsonResult json("maintain");
    write_columns(json, columns, [&](size_t i) { json.number("rows_pending", pending[i]); });
    json.number("rows_written", work.rows_written);
    json.number("rows_left", left);
    write_trained(json, work.trained);
    json.key("reclaimed_with");
    if (reclaimed.empty()) {
      json.writer().Null();
    } else {
      json.string(reclaimed);
    }
    json.boolean("work_remains", remains);
    json.print(exit_code);
  }
  return exit_code;
}

}  // namespace rowpack::cli
