// Schema changes that work on a compressed table as on a plain one. A
// compressed table's name belongs to a view, which SQLite cannot alter or
// index; rowpack applies the statement written for the plain table to the
// backing table instead (zstd_alter_transparent). This sends each statement
// there when the table is compressed and runs it as it is otherwise, so one
// migration serves both.
//
// run(sql, params) runs one statement on the migration's connection and
// resolves to the rows it returned, as an array of objects (or to anything
// else for a statement that returns none). Each statement is
// an ALTER TABLE, CREATE/DROP INDEX, DROP TABLE, or the table's whole new
// CREATE TABLE, which rebuilds the table with every row (how SQLite changes
// a column's type or constraints).
'use strict';

const quoted = (name) => `"${name.replace(/"/g, '""')}"`;

async function isCompressed(query, table) {
  const found = await query(
      "select type from sqlite_master where (name = ? and type = 'view') or " +
      "(name = ? and type = 'table')", [table, `_${table}_zstd`]);
  return found.length === 2;
}

function isCreateTable(sql) {
  return /^\s*create\s+table\b/i.test(sql);
}

// SQLite's own procedure: the new table under another name, the rows
// copied, the old one dropped and the new one renamed, its indexes and
// triggers made again.
async function rebuildPlain(query, table, createSql) {
  const temp = `_rowpack_rebuild_${table}`;
  const renamed = createSql.replace(
      /^\s*create\s+table\s+(?:"(?:[^"]|"")+"|`[^`]+`|\[[^\]]+\]|[^\s(]+)/i,
      `create table ${quoted(temp)}`);
  const extras = await query(
      "select sql from sqlite_master where tbl_name = ? and type in ('index', 'trigger') " +
      'and sql is not null', [table]);
  const columnsOf = async (name) =>
    (await query('select name from pragma_table_info(?)', [name])).map((r) => r.name);
  const before = new Set(await columnsOf(table));
  await query(renamed);
  const common = (await columnsOf(temp)).filter((c) => before.has(c)).map(quoted).join(', ');
  await query(`insert into ${quoted(temp)} (${common}) select ${common} from ${quoted(table)}`);
  await query(`drop table ${quoted(table)}`);
  await query(`alter table ${quoted(temp)} rename to ${quoted(table)}`);
  for (const {sql} of extras) await query(sql);
  const broken = await query('select * from pragma_foreign_key_check(?)', [table]);
  if (broken.length > 0) {
    throw new Error(`rowpack: rebuilding ${table} broke ${broken.length} foreign key(s)`);
  }
}

const enforced = async (query) => (await query('pragma foreign_keys'))[0].foreign_keys === 1;

// The rebuild drops the old table, which with foreign keys enforced deletes
// the rows of the tables that reference it. Enforcement can be switched only
// outside a transaction (inside one the pragma does nothing, which is how
// this tells); rowpack switches it so for a compressed table, and this for a
// plain one, with the same message when it cannot.
async function rebuild(query, table, sql) {
  const switched = await enforced(query);
  if (switched) {
    await query('pragma foreign_keys = off');
    if (await enforced(query)) {
      throw new Error(`rowpack: rebuilding ${table} needs foreign keys off; run ` +
        '"pragma foreign_keys=OFF" before "BEGIN" (outside the migration\'s transaction)');
    }
  }
  try {
    await query('savepoint rowpack_rebuild');
    try {
      await rebuildPlain(query, table, sql);
    } catch (error) {
      await query('rollback to rowpack_rebuild');
      throw error;
    } finally {
      await query('release rowpack_rebuild');
    }
  } finally {
    if (switched) await query('pragma foreign_keys = on');
  }
}

async function alterTable(run, table, statements) {
  // Drivers answer a statement that returns no rows with something else
  // than an array (a count, a result object).
  const query = async (sql, params = []) => {
    const rows = await run(sql, params);
    return Array.isArray(rows) ? rows : [];
  };
  const compressed = await isCompressed(query, table);
  for (const sql of typeof statements === 'string' ? [statements] : statements) {
    if (compressed) {
      await query('select zstd_alter_transparent(?, ?)', [table, sql]);
    } else if (isCreateTable(sql)) {
      await rebuild(query, table, sql);
    } else {
      await query(sql);
    }
  }
}

module.exports = {alterTable, isCompressed: (run, table) => isCompressed(async (sql, params) => {
  const rows = await run(sql, params);
  return Array.isArray(rows) ? rows : [];
}, table)};
