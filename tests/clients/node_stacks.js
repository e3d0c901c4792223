// better-sqlite3 and knex on a compressed table: lastInsertRowid, changes
// and the ids knex hands back, as on a plain table given the same calls,
// before and after maintenance. RETURNING of an INSERT and UPSERT fail
// loudly through the view.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const Database = require('better-sqlite3');
const knexFactory = require('knex');
const rowpack = require('rowpack');

const SCHEMA = [
  'create table docs (id integer primary key, title text, body text)',
  'create table notes (id integer primary key, ' +
    'doc_id integer not null references docs(id) on delete cascade, text text)',
];

function open(file) {
  const db = new Database(file);
  rowpack.load(db);
  db.pragma('foreign_keys = on');
  return db;
}

function makeDatabase(dir, name, compressed) {
  const file = path.join(dir, `${name}.db`);
  const db = open(file);
  for (const sql of SCHEMA) db.exec(sql);
  db.prepare("insert into docs (title, body) values ('seed 1', 'the first document')").run();
  if (compressed) {
    db.prepare('select zstd_enable_transparent(?)').get(JSON.stringify({
      table: 'docs', column: 'body', compression_level: 3, dict_chooser: "'[nodict]'",
    }));
  }
  db.close();
  return file;
}

function maintain(file) {
  const db = open(file);
  while (db.prepare('select zstd_incremental_maintenance(null, 1) as more').get().more) { /* */ }
  const compressed = db.prepare(
      'select count(*) as n from _docs_zstd where _body_dict is not null').get().n;
  db.close();
  assert.ok(compressed > 0, 'maintenance compressed nothing');
}

// Steps whose names start so fail through the view and work on the table.
const REFUSED = 'refused through the view: ';

function outcome(run, refusal) {
  try {
    return run();
  } catch (error) {
    return error.message.includes(refusal) ? 'refused' : `failed: ${error.message}`;
  }
}

async function outcomeAsync(run, refusal) {
  try {
    return await run();
  } catch (error) {
    return error.message.includes(refusal) ? 'refused' : `failed: ${error.message}`;
  }
}

const RETURNING_REFUSED = 'INSERT … RETURNING through docs cannot report the new rows';
const UPSERT_REFUSED = 'cannot UPSERT a view';

function betterSqlite3(file, between) {
  const db = open(file);
  const t = [];
  const run = (name, sql, ...params) => {
    const info = db.prepare(sql).run(...params);
    t.push([name, [Number(info.lastInsertRowid), info.changes]]);
    return info;
  };
  const parent = run('parent', "insert into docs (title, body) values ('parent', 'a parent')");
  const id = Number(parent.lastInsertRowid);
  run('child a', 'insert into notes (doc_id, text) values (?, ?)', id, 'a');
  run('child b', 'insert into notes (doc_id, text) values (?, ?)', id, 'b');
  const insert = db.prepare('insert into docs (title, body) values (?, ?)');
  db.transaction(() => {
    for (let i = 0; i < 3; ++i) {
      const info = insert.run(`many ${i}`, 'body');
      t.push([`many ${i}`, [Number(info.lastInsertRowid), info.changes]]);
    }
  })();
  run('or ignore', "insert or ignore into docs (id, title) values (?, 'x')", id);
  run('or replace', "insert or replace into docs (id, title, body) values (40, 'forty', 'r')");
  run('update', "update docs set body = 'changed' where title like 'many%'");
  db.close();
  between();
  const again = open(file);
  const info = again.prepare('delete from docs where id = ?').run(id);
  t.push(['delete parent', [Number(info.lastInsertRowid), info.changes]]);
  t.push(['rows', again.prepare('select * from docs order by id').raw().all()]);
  t.push(['notes', again.prepare('select * from notes order by id').raw().all()]);
  t.push([REFUSED + 'insert returning', outcome(() => again.prepare(
      "insert into docs (title) values ('r') returning id").get(), RETURNING_REFUSED)]);
  t.push([REFUSED + 'upsert', outcome(() => again.prepare(
      "insert into docs (id, title) values (1, 'u') on conflict (id) do update set " +
      'title = excluded.title').run().changes, UPSERT_REFUSED)]);
  again.close();
  return t;
}

async function knex(file, between) {
  const connect = () => knexFactory({
    client: 'better-sqlite3',
    connection: {filename: file},
    useNullAsDefault: true,
    pool: {afterCreate: (conn, done) => {
      rowpack.load(conn);
      conn.pragma('foreign_keys = on');
      done();
    }},
  });
  let k = connect();
  const t = [];
  const [parent] = await k('docs').insert({title: 'parent', body: 'a parent'});
  t.push(['insert id', parent]);
  t.push(['child ids', await Promise.all(['a', 'b'].map(
      async (text) => (await k('notes').insert({doc_id: parent, text}))[0]))]);
  t.push(['batch insert', await k('docs').insert([1, 2, 3].map((i) => ({title: `b${i}`})))]);
  t.push(['update count', await k('docs').where('title', 'like', 'b%').update({body: 'u'})]);
  await k.destroy();
  between();
  k = connect();
  t.push(['delete count', await k('docs').where({id: parent}).del()]);
  t.push(['delete none', await k('docs').where({id: 999}).del()]);
  t.push(['rows', await k('docs').orderBy('id')]);
  t.push(['notes', await k('notes').orderBy('id')]);
  t.push([REFUSED + 'insert returning', await outcomeAsync(
      () => k('docs').insert({title: 'r'}).returning('id'), RETURNING_REFUSED)]);
  t.push([REFUSED + 'upsert', await outcomeAsync(
      () => k('docs').insert({id: 1, title: 'u'}).onConflict('id').merge(), UPSERT_REFUSED)]);
  await k.destroy();
  return t;
}

function compare(name, plain, seen) {
  assert.equal(seen.length, plain.length, name);
  for (let i = 0; i < plain.length; ++i) {
    const [step, expected] = plain[i];
    const [seenStep, got] = seen[i];
    assert.equal(seenStep, step, name);
    if (step.startsWith(REFUSED)) {
      assert.equal(got, 'refused', `${name}: ${step}`);
      assert.notEqual(expected, 'refused', `plain: ${step}`);
    } else {
      assert.deepEqual(got, expected, `${name}: ${step}`);
    }
  }
}

async function againstPlain(stack, scenario) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rowpack-stack-'));
  try {
    const plain = await scenario(makeDatabase(dir, 'plain', false), () => {});
    for (const maintained of [false, true]) {
      const name = `${stack}, compressed${maintained ? ', maintained halfway' : ''}`;
      const file = makeDatabase(dir, `${stack}-${maintained}`, true);
      compare(name, plain, await scenario(file, maintained ? () => maintain(file) : () => {}));
    }
    return new Map(plain);
  } finally {
    fs.rmSync(dir, {recursive: true});
  }
}

(async () => {
  const direct = await againstPlain('better-sqlite3', betterSqlite3);
  assert.deepEqual(direct.get('parent'), [2, 1]);
  const viaKnex = await againstPlain('knex', knex);
  assert.equal(viaKnex.get('insert id'), 2);
  assert.equal(viaKnex.get('update count'), 3);
  console.log('better-sqlite3 and knex: ids and counts as on a plain table');
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
