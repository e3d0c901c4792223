// rowpack decompress: undoes compress.
#include <cstdio>
#include <optional>
#include <string>

#include "columns.h"
#include "commands.h"
#include "database.h"
#include "messages.h"
#include "output.h"
#include "rules/names.h"
#include "slices.h"

namespace rowpack::cli {

int run_decompress(const Options& given) {
  Database db(given.database, given.busy_timeout_ms);
  const Options o = with_declared_names(db, given);
  const uintmax_t size_before = file_size(o.database);
  // A configuration can outlive its table. There is then no column to measure, so only the
  // disabling call runs.
  const bool gone = table_is_gone(db, o.table);
  // What the column took as stored, to say what it takes decompressed.
  std::optional<int64_t> stored_before;
  if (!gone) {
    for (const Compressed& c : compressed_columns(db)) {
      // Measured before the disabling, while the column is still stored compressed. Without a
      // matching configuration this stays empty and the line comparing the sizes is skipped.
      if (c.table == o.table && c.column == o.column) stored_before = stored_bytes(db, c);
    }
  }
  // A refusal leaves as a Failure here, before any success is reported.
  db.query("select zstd_disable_transparent(?1, ?2)", {o.table, o.column});
  if (gone) {
    say("removed the configuration of %s.%s, whose table is gone\n", o.table.c_str(),
        o.column.c_str());
    return 0;
  }
  say("decompressed %s.%s", o.table.c_str(), o.column.c_str());
  // Looked up after the disabling, because its outcome decides this: the name is a table again
  // once no column is compressed, and otherwise still a view over the backing table.
  const bool plain = db.object_type(o.table) == "table";
  if (plain) {
    say("; %s is a plain table again\n", o.table.c_str());
  } else {
    say("; other columns of %s stay compressed\n", o.table.c_str());
  }
  // While other columns stay compressed, the rows are in the backing table, so the sum reads them
  // there. It counts bytes, not characters, and coalesce turns the NULL of an empty table into 0.
  const std::string holder = plain ? o.table : backing_table_name(o.table);
  const int64_t values =
      to_int(db.scalar("select coalesce(sum(octet_length(" + quote_identifier(o.column) +
                       ")), 0) from " + quote_identifier(holder)));
  if (stored_before) {
    say("decompressed %s stored into %s\n",
        human_bytes(static_cast<double>(*stored_before)).c_str(),
        human_bytes(static_cast<double>(values)).c_str());
  }
  // Comes before the second size is taken, so that the figure reflects any space given back.
  reclaim_and_report(db, o);
  // The file grows back: said as what happened, not as a lack of gain.
  const uintmax_t size_after = file_size(o.database);
  say("file size: %s -> %s", human_bytes(static_cast<double>(size_before)).c_str(),
      human_bytes(static_cast<double>(size_after)).c_str());
  const std::string change = size_direction(size_before, size_after);
  if (!change.empty()) say(" (%s)", change.c_str());
  say("\n");
  return 0;
}

}  // namespace rowpack::cli
