/*
 * Runs the SQL texts built from a table's shape, one function per schema object, each returning
 * its first failure. The triggers attach to the view, so create_view must succeed before any of
 * the trigger functions runs.
 */
#include "schema/schema_objects.h"

#include "schema/introspection.h"

namespace rowpack {

Status create_view(sqlite3* db, const TableShape& shape, bool view_exists) {
  if (view_exists) {
    // Dropping the view drops its triggers too; they are all created anew.
    ROWPACK_RETURN_IF_ERROR_CTX(run_statement(db, drop_view_sql(shape.table)),
                                "Could not drop view");
  }
  // Building the text can itself fail, and that error returns without the context added below. An
  // existing view is already dropped by then, and nothing here restores it.
  ROWPACK_ASSIGN_OR_RETURN(std::string sql, view_sql(shape));
  ROWPACK_RETURN_IF_ERROR_CTX(run_statement(db, sql), "Could not create view");
  return ok_status();
}

Status create_insert_trigger(sqlite3* db, const TableShape& shape) {
  ROWPACK_RETURN_IF_ERROR_CTX(run_statement(db, insert_trigger_sql(shape)),
                              "Could not create insert trigger");
  return ok_status();
}

Status create_delete_trigger(sqlite3* db, const TableShape& shape) {
  ROWPACK_RETURN_IF_ERROR_CTX(run_statement(db, delete_trigger_sql(shape)),
                              "could not create delete trigger");
  return ok_status();
}

Status create_update_trigger(sqlite3* db, const TableShape& shape) {
  ROWPACK_RETURN_IF_ERROR_CTX(run_statement(db, update_trigger_sql(shape)),
                              "Could not create update trigger");
  return ok_status();
}

}  // namespace rowpack
