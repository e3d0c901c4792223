// rowpack status: rows, pending rows, sizes and dictionaries.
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

void print_column_status(Database& db, const Options& o, const Compressed& c) {
  if (table_is_gone(db, c.table)) {
    std::printf("%s.%s: table is gone (%s does not exist); remove its configuration with: %s\n",
                c.table.c_str(), c.column.c_str(), backing_table_name(c.table).c_str(),
                decompress_command(o, c).c_str());
    return;
  }
  const int64_t pending = pending_rows(db, c);
  std::string backing = quote_identifier(backing_table_name(c.table));
  std::printf("%s.%s: %lld rows, %lld pending", c.table.c_str(), c.column.c_str(),
              static_cast<long long>(to_int(db.scalar("select count(*) from " + backing))),
              static_cast<long long>(pending));
  // Sizes in bytes: length() would count the characters of a text, and
  // octet_length() needs no value read to tell.
  double stored =
      static_cast<double>(to_int(db.scalar("select coalesce(sum(octet_length(" +
                                           quote_identifier(c.column) + ")), 0) from " + backing)));
  // The uncompressed size is read through the view, which a schema change
  // of the backing table may have dropped for the time being.
  if (db.object_type(c.table) != "view") {
    std::printf(", %s stored; the view %s is missing: rebuild it with: rowpack refresh %s %s\n",
                human_bytes(stored).c_str(), c.table.c_str(), shell_word(o.database).c_str(),
                shell_word(c.table).c_str());
    return;
  }
  double raw = static_cast<double>(
      to_int(db.scalar("select coalesce(sum(octet_length(" + quote_identifier(c.column) +
                       ")), 0) from " + quote_identifier(c.table))));
  std::printf(", %s uncompressed, %s stored", human_bytes(raw).c_str(),
              human_bytes(stored).c_str());
  if (stored > 0) std::printf(", ratio %.2f", raw / stored);
  std::printf("\n");
  if (pending > 0) {
    for (const std::string& line : explain_pending(db, c, After::Status, o).lines) {
      std::printf("  %s\n", line.c_str());
    }
  }
}

}  // namespace

int run_status(const Options& o) {
  Database db(o.database, o.busy_timeout_ms);
  auto columns = compressed_columns(db);
  if (columns.empty()) {
    std::printf("no compressed columns in %s\n", o.database.c_str());
    return 0;
  }
  // One column that cannot be read does not hide the others.
  bool failed = false;
  for (const auto& c : columns) {
    try {
      print_column_status(db, o, c);
    } catch (const Failure& f) {
      std::fflush(stdout);
      std::fprintf(stderr, "rowpack: %s.%s: %s\n", c.table.c_str(), c.column.c_str(),
                   f.message.c_str());
      failed = true;
    }
  }
  if (has_dict_table(db)) {
    auto dicts = db.query(
        "select id, coalesce(chooser_key, '(none)'), length(dict) from _zstd_dicts where id > 0 "
        "order by id");
    std::printf("dictionaries: %zu\n", dicts.size());
    for (auto& d : dicts) {
      std::printf("  id %s  key %s  %s\n", d[0]->c_str(), d[1]->c_str(),
                  human_bytes(static_cast<double>(to_int(d[2]))).c_str());
    }
  }
  return failed ? kExitFailure : 0;
}

}  // namespace rowpack::cli
