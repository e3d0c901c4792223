// rowpack refresh: rebuilds the view after a change of the backing table.
#include <cstdio>
#include <string>

#include "columns.h"
#include "commands.h"
#include "database.h"
#include "messages.h"
#include "rules/names.h"
#include "slices.h"

namespace rowpack::cli {

int run_refresh(const Options& given) {
  Database db(given.database, given.busy_timeout_ms);
  const Options o = with_declared_names(db, given);
  db.query("select zstd_refresh_transparent(?1)", {o.table});
  std::printf("rebuilt the view and triggers of %s from the columns of %s\n", o.table.c_str(),
              backing_table_name(o.table).c_str());
  return 0;
}

}  // namespace rowpack::cli
