// knex on better-sqlite3, rowpack loaded in the pool's afterCreate hook: the
// ids insert() resolves to, update()/del() counts, rows, transactions and a
// migration of knex's own (knex_migrations/, through rowpack.knex.alterTable)
// as on a plain table given the same calls, before and after maintenance.
// .returning() on inserts, .onConflict().merge() and .onConflict().ignore()
// fail loudly through the view.
'use strict';
const assert = require('node:assert/strict');
const path = require('node:path');
const knexFactory = require('knex');
const rowpack = require('rowpack');
const c = require('./common.js');

function connect(file) {
  return knexFactory({
    client: 'better-sqlite3',
    connection: {filename: file},
    useNullAsDefault: true,
    pool: {afterCreate: (conn, done) => {
      rowpack.load(conn);
      conn.pragma('foreign_keys = on');
      done();
    }},
  });
}

async function scenario(file, variant, between) {
  let k = connect(file);
  const t = [];
  const [parent] = await k('docs').insert({title: 'parent', body: 'a parent'});
  t.push(['insert id', parent]);
  t.push(['child ids', await Promise.all(['a', 'b'].map(
      async (text) => (await k('notes').insert({doc_id: parent, text}))[0]))]);
  const [created] = await k('docs').insert({title: 'draft', body: 'a draft'});
  t.push(['save after create', await k('docs').where({id: created})
      .update({title: 'saved', body: 'kept'})]);
  const [doomed] = await k('docs').insert({title: 'doomed'});
  t.push(['delete just created', [doomed, await k('docs').where({id: doomed}).del()]]);
  t.push(['batch insert', await k('docs').insert([1, 2, 3].map((i) => ({title: `b${i}`})))]);
  t.push(['update count', await k('docs').where('title', 'like', 'b%').update({body: 'u'})]);
  t.push(['rolled back', await c.rolledBack(() => k.transaction(async (trx) => {
    await trx('docs').insert({title: 'rolled back'});
    throw new c.Rollback();
  }))]);
  t.push(['after rollback', await k('docs').insert({title: 'after rollback'})]);
  // knex has no INSERT OR of its own; raw SQL reports through the driver.
  const raw = async (sql, ...params) => {
    const info = await k.raw(sql, params);
    return [Number(info.lastInsertRowid), info.changes];
  };
  t.push(['or ignore',
    await raw("insert or ignore into docs (id, title) values (?, 'x')", parent)]);
  t.push(['or replace', await raw("insert or replace into docs (id, title) values (40, 'r')")]);
  await k.destroy();
  between();
  k = connect(file);
  t.push(['delete count', await k('docs').where({id: parent}).del()]);
  t.push(['delete none', await k('docs').where({id: 999}).del()]);
  t.push(['rows', await k('docs').orderBy('id')]);
  t.push(['notes', await k('notes').orderBy('id')]);
  t.push(['migrations', await k.migrate.latest({
    directory: path.join(__dirname, 'knex_migrations'), loadExtensions: ['.js'],
  })]);
  t.push(['schema after migration', c.schemaOf(file)]);
  t.push([c.DIFFERS + 'columns after migration', await k('docs').columnInfo()]);
  t.push(['insert after migration', await k('docs').insert({heading: 'm', body: 'new', pages: 3})]);
  t.push(['rows after migration', await k('docs').orderBy('id')]);
  t.push([c.REFUSED + 'insert returning', await c.outcome(
      () => k('docs').insert({heading: 'r'}).returning('id'), c.RETURNING_REFUSED)]);
  t.push([c.REFUSED + 'upsert', await c.outcome(
      () => k('docs').insert({id: 1, heading: 'u'}).onConflict('id').merge(), c.UPSERT_REFUSED)]);
  t.push([c.REFUSED + 'insert ignoring conflicts', await c.outcome(
      () => k('docs').insert({id: 1, heading: 'u'}).onConflict('id').ignore(), c.UPSERT_REFUSED)]);
  // knex changes a column's type on SQLite by copying the table itself, which
  // has no statement to send; the helper says to give the new definition.
  t.push([c.REFUSED + "knex's own type change", await c.outcome(async () => {
    await rowpack.knex.alterTable(k, 'docs', (table) => table.integer('pages').alter());
    return (await k('docs').columnInfo()).pages.type;
  }, 'pass the table\'s whole new CREATE TABLE statement instead')]);
  await k.destroy();
  return t;
}

c.main(async () => {
  // A view's columns have no defaults (rowpack's insert trigger writes every
  // column, so a left-out one gets NULL there too).
  const noDefaults = (columns) => Object.fromEntries(Object.entries(columns)
      .map(([name, info]) => [name, {...info, defaultValue: null}]));
  const plain = await c.againstPlain('knex', scenario,
      {[c.DIFFERS + 'columns after migration']: noDefaults});
  assert.equal(plain.get('insert id'), 2);
  assert.equal(plain.get('update count'), 3);
  assert.equal(plain.get('rolled back'), 'rolled back');
  assert.deepEqual(plain.get('migrations'), [1, ['001_docs_pages_heading.js',
    '002_docs_pages_text.js']]);
  assert.equal(plain.get(c.DIFFERS + 'columns after migration').pages.type, 'text');
  assert.deepEqual(plain.get('schema after migration').indexes, [['docs_heading', 0, ['heading']]]);
  console.log('knex: ids, counts, rows and knex migrations as on a plain table');
});
