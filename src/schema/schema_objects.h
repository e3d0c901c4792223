// Creating the decompressing view and its INSTEAD OF triggers on the calling
// connection, from the texts of view_trigger_sql.h. Each step fails under a
// context that names it.
#pragma once

#include "common/error.h"
#include "rules/view_trigger_sql.h"
#include "sqlite/api.h"

namespace rowpack {

// Drops the view first when `view_exists`, which drops its triggers too.
Status create_view(sqlite3* db, const TableShape& shape, bool view_exists);
Status create_insert_trigger(sqlite3* db, const TableShape& shape);
Status create_delete_trigger(sqlite3* db, const TableShape& shape);
Status create_update_trigger(sqlite3* db, const TableShape& shape);

}  // namespace rowpack
