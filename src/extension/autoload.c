/* Preloaded into a program that embeds SQLite and opens its connections
 * itself (a dqlite node, say), this makes every connection it opens load
 * rowpack, as if each had loaded the extension:
 *
 *   LD_PRELOAD=librowpack_autoload.so LD_LIBRARY_PATH=<SQLite 3.49.1 or later> program
 *
 * Programs that can be changed call sqlite3_auto_extension themselves, the
 * same way. Registering initializes SQLite, so a program that configures
 * SQLite afterwards (sqlite3_config) fails to: go-dqlite does unless
 * GO_DQLITE_MULTITHREAD=1 is set. */
#include <sqlite3.h>

int sqlite3_rowpack_init(sqlite3* db, char** error, const sqlite3_api_routines* api);

__attribute__((constructor)) static void rowpack_autoload(void) {
  sqlite3_auto_extension((void (*)(void))sqlite3_rowpack_init);
}
