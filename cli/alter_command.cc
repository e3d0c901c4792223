// rowpack alter: one schema change of a compressed table, written as for
// the plain table, through zstd_alter_transparent.
#include <cstdio>
#include <string>

#include "columns.h"
#include "commands.h"
#include "database.h"

namespace rowpack::cli {

int run_alter(const Options& given) {
  Database db(given.database, given.busy_timeout_ms);
  const Options o = with_declared_names(db, given);
  if (o.dry_run) {
    // The change is made and undone: what it prints is what it would run.
    const std::string statements =
        db.scalar("select zstd_alter_transparent(?1, ?2, 1)", {o.table, o.statement});
    std::printf("%s\n", statements.c_str());
    return 0;
  }
  db.query("select zstd_alter_transparent(?1, ?2)", {o.table, o.statement});
  std::printf("changed %s: %s\n", o.table.c_str(), o.statement.c_str());
  return 0;
}

}  // namespace rowpack::cli
