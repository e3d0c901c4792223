// rowpack clean: removes the dictionaries that no compressed value uses.
#include <cstdio>

#include "columns.h"
#include "commands.h"
#include "database.h"

namespace rowpack::cli {

int run_clean(const Options& o) {
  Database db(o.database, o.busy_timeout_ms);
  if (!has_dict_table(db)) {
    std::printf("no dictionaries in %s\n", o.database.c_str());
    return 0;
  }
  // The extension decides what is in use (every dictionary-id column of the
  // database, and the guard on _zstd_dicts refuses the rest); the command
  // only runs it in a write transaction of its own.
  WriteTransaction write(db);
  const int64_t removed = to_int(db.scalar("select zstd_delete_unused_dicts()"));
  const int64_t kept = to_int(db.scalar("select count(*) from _zstd_dicts where id > 0"));
  write.commit();
  std::printf("removed %lld %s that no value uses; %lld kept\n", static_cast<long long>(removed),
              removed == 1 ? "dictionary" : "dictionaries", static_cast<long long>(kept));
  return 0;
}

}  // namespace rowpack::cli
