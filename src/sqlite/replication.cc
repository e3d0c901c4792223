/*
 * Tells whether a connection's main database is replicated, judged by the name of the VFS it was
 * opened through, and turns that into a refusal for functions that would write it in autocommit
 * mode. The check yields either an ok status or an error that tells the application which requests
 * to send.
 */
#include "sqlite/replication.h"

#include <fmt/format.h>

namespace rowpack {

namespace {
constexpr std::string_view kDqliteVfsPrefix = "dqlite";
}  // namespace

std::optional<std::string> replicated_vfs(sqlite3* db) {
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK ||
      vfs == nullptr || vfs->zName == nullptr) {
    return std::nullopt;
  }
  // A prefix test: "dqlite-1" matches and comes back whole, "unix" does not.
  const std::string_view name = vfs->zName;
  if (name.substr(0, kDqliteVfsPrefix.size()) != kDqliteVfsPrefix) return std::nullopt;
  return std::string(name);
}

Status require_transaction_if_replicated(sqlite3* db, std::string_view function) {
  // Autocommit is off inside a transaction, so the VFS is looked up only outside one.
  if (sqlite3_get_autocommit(db) == 0) return ok_status();
  const std::optional<std::string> vfs = replicated_vfs(db);
  if (!vfs) return ok_status();
  return Error(fmt::format(
      "rowpack: {} writes to a replicated dqlite database (VFS {}) outside an explicit "
      "transaction, where dqlite would keep only part of its work, or none: send \"BEGIN "
      "IMMEDIATE\", then the call, then \"COMMIT\", each as a request of its own (the BEGIN and "
      "the COMMIT as execute requests), one such call per transaction",
      function, *vfs));
}

}  // namespace rowpack
