// rowpack decompress: undoes compress.
#include <cstdio>
#include <string>

#include "columns.h"
#include "commands.h"
#include "database.h"
#include "messages.h"
#include "rules/names.h"
#include "slices.h"

namespace rowpack::cli {

int run_decompress(const Options& given) {
  Database db(given.database, given.busy_timeout_ms);
  const Options o = with_declared_names(db, given);
  const uintmax_t size_before = file_size(o.database);
  const bool gone = table_is_gone(db, o.table);
  db.query("select zstd_disable_transparent(?1, ?2)", {o.table, o.column});
  if (gone) {
    std::printf("removed the configuration of %s.%s, whose table is gone\n", o.table.c_str(),
                o.column.c_str());
    return 0;
  }
  std::printf("decompressed %s.%s", o.table.c_str(), o.column.c_str());
  if (db.object_type(o.table) == "table") {
    std::printf("; %s is a plain table again\n", o.table.c_str());
  } else {
    std::printf("; other columns of %s stay compressed\n", o.table.c_str());
  }
  reclaim_and_report(db, o);
  report_file_sizes(size_before, file_size(o.database));
  return 0;
}

}  // namespace rowpack::cli
