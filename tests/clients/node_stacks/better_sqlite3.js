// better-sqlite3 on a compressed table: lastInsertRowid, changes, rows and
// the migration (through rowpack.alterTable) as on a plain table given the
// same calls, before and after maintenance. RETURNING of an INSERT and
// UPSERT fail loudly through the view; pragma table_info of the view shows
// no key.
'use strict';
const assert = require('node:assert/strict');
const rowpack = require('rowpack');
const c = require('./common.js');

async function scenario(file, variant, between) {
  const db = c.open(file);
  const t = [];
  const run = (name, sql, ...params) => {
    const info = db.prepare(sql).run(...params);
    t.push([name, [Number(info.lastInsertRowid), info.changes]]);
    return Number(info.lastInsertRowid);
  };
  const id = run('parent', "insert into docs (title, body) values ('parent', 'a parent')");
  run('child a', 'insert into notes (doc_id, text) values (?, ?)', id, 'a');
  run('child b', 'insert into notes (doc_id, text) values (?, ?)', id, 'b');
  const created = run('create', "insert into docs (title, body) values ('draft', 'a draft')");
  run('save after create', "update docs set title = 'saved', body = 'kept' where id = ?", created);
  const doomed = run('create to delete', "insert into docs (title) values ('doomed')");
  run('delete just created', 'delete from docs where id = ?', doomed);
  const insert = db.prepare('insert into docs (title, body) values (?, ?)');
  db.transaction(() => {
    for (let i = 0; i < 3; ++i) {
      const info = insert.run(`many ${i}`, 'body');
      t.push([`many ${i}`, [Number(info.lastInsertRowid), info.changes]]);
    }
  })();
  t.push(['rolled back', await c.rolledBack(() => db.transaction(() => {
    insert.run('rolled back', 'gone');
    throw new c.Rollback();
  })())]);
  run('after rollback', "insert into docs (title) values ('after rollback')");
  run('or ignore', "insert or ignore into docs (id, title) values (?, 'x')", id);
  run('or replace', "insert or replace into docs (id, title, body) values (40, 'forty', 'r')");
  run('update', "update docs set body = 'changed' where title like 'many%'");
  db.close();
  between();
  const again = c.open(file);
  const info = again.prepare('delete from docs where id = ?').run(id);
  t.push(['delete parent', [Number(info.lastInsertRowid), info.changes]]);
  t.push(['delete none', again.prepare('delete from docs where id = 999').run().changes]);
  t.push(['rows', again.prepare('select * from docs order by id').raw().all()]);
  t.push(['notes', again.prepare('select * from notes order by id').raw().all()]);

  // The migration, on the application's connection: the changes in its
  // transaction, the rebuild outside one (foreign keys must be off for it,
  // which only outside a transaction can be switched).
  const query = async (sql, params = []) => {
    const statement = again.prepare(sql);
    if (statement.reader) return statement.all(...params);
    statement.run(...params);
    return [];
  };
  again.exec('begin');
  await rowpack.alterTable(query, 'docs', c.MIGRATION.change);
  again.exec('commit');
  await rowpack.alterTable(query, 'docs', c.MIGRATION.retype);
  t.push(['schema after migration', c.schemaOf(file)]);
  const migrated = again.prepare("insert into docs (heading, body, pages) values ('m', 'new', 3)")
      .run();
  t.push(['insert after migration', [Number(migrated.lastInsertRowid), migrated.changes]]);
  t.push(['rows after migration', again.prepare('select * from docs order by id').raw().all()]);
  t.push([c.DIFFERS + 'key in pragma table_info', again.prepare(
      "select name from pragma_table_info('docs') where pk > 0").pluck().all()]);

  t.push([c.REFUSED + 'insert returning', await c.outcome(() => again.prepare(
      "insert into docs (heading) values ('r') returning id").get(), c.RETURNING_REFUSED)]);
  t.push([c.REFUSED + 'upsert', await c.outcome(() => again.prepare(
      "insert into docs (id, heading) values (1, 'u') on conflict (id) do update set " +
      'heading = excluded.heading').run().changes, c.UPSERT_REFUSED)]);
  again.close();
  return t;
}

c.main(async () => {
  const plain = await c.againstPlain('better-sqlite3', scenario,
      {[c.DIFFERS + 'key in pragma table_info']: []});
  // The plain table's own answers, lest a scenario that does nothing pass.
  assert.deepEqual(plain.get('parent'), [2, 1]);
  assert.equal(plain.get('rolled back'), 'rolled back');
  assert.deepEqual(plain.get('after rollback'), [7, 1]);
  assert.equal(plain.get('notes').length, 0, 'the cascade deleted no notes');
  const schema = plain.get('schema after migration');
  assert.deepEqual(schema.columns.map(([name, type]) => [name, type]),
      [['id', 'INTEGER'], ['heading', 'TEXT'], ['body', 'TEXT'], ['pages', 'TEXT']]);
  assert.deepEqual(schema.indexes, [['docs_heading', 0, ['heading']]]);
  assert.ok(schema.types.every(([, type]) => type === 'text'), 'pages kept its old type');
  console.log('better-sqlite3: ids, counts, rows and the migration as on a plain table');
});
