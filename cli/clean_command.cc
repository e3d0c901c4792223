// rowpack clean: removes the dictionaries that maintenance made and no
// compressed value uses.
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
  const int64_t not_maintenances = to_int(db.scalar(
      "select count(*) from _zstd_dicts where id > 0 and not " + maintenance_dict_condition(db)));
  write.commit();
  std::printf("removed %lld %s that no value uses; %lld kept\n", static_cast<long long>(removed),
              removed == 1 ? "dictionary" : "dictionaries", static_cast<long long>(kept));
  // Values that the value functions compressed with such a dictionary are
  // in the application's own tables, which nothing here can look into.
  if (not_maintenances > 0) {
    std::printf(
        "%lld of them %s saved for the value functions or by an earlier version, not by "
        "maintenance: clean never removes such a dictionary (select zstd_delete_dict(ID) deletes "
        "one)\n",
        static_cast<long long>(not_maintenances), not_maintenances == 1 ? "was" : "were");
  }
  return 0;
}

}  // namespace rowpack::cli
