// What the Node stack tests share: a database whose docs table is plain or
// compressed, maintenance between the two halves of a scenario, the
// migration every stack applies through its own mechanism, and the
// comparison of what each variant saw against the plain table.
//
// A scenario is an async function scenario(file, variant, between) that
// opens `file` with its stack, runs its steps, calls between() once halfway,
// and returns a transcript: a list of [step, what the stack reported].
'use strict';
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const Database = require('better-sqlite3');
const rowpack = require('rowpack');

const SCHEMA = [
  'create table docs (id integer primary key, title text, body text)',
  'create table notes (id integer primary key, ' +
    'doc_id integer not null references docs(id) on delete cascade, text text)',
];

// The one migration: add a column, rename one, add an index, change a type
// (the table's whole new definition, as SQLite tools rebuild a table). Each
// statement is written for the plain table.
const MIGRATION = {
  change: [
    'alter table docs add column pages integer default 0',
    'alter table docs rename column title to heading',
    'create index docs_heading on docs (heading)',
  ],
  retype: 'create table docs (id integer primary key, heading text, body text, pages text ' +
    'default 0)',
};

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
  // A row that a stale id would point at.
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

// The table as the application wrote it, whether docs is the table itself or
// the view over _docs_zstd: its columns with their types, constraints and
// key, its indexes, the foreign keys of notes, and the stored type of every
// value. rowpack's own columns (_body_dict) and index are left out.
function schemaOf(file) {
  const db = open(file);
  try {
    const compressed = db.prepare(
        "select count(*) as n from sqlite_master where name = 'docs' and type = 'view'").get().n;
    const table = compressed ? '_docs_zstd' : 'docs';
    const own = (name) => compressed && /^_.*_dict$/.test(name);
    const columns = db.prepare('select * from pragma_table_info(?) order by cid').all(table)
        .filter((c) => !own(c.name)).map((c) => [c.name, c.type, c.notnull, c.dflt_value, c.pk]);
    const indexes = db.prepare('select name, "unique" from pragma_index_list(?) order by name')
        .all(table).map((i) => [i.name, i.unique, db.prepare(
            'select name from pragma_index_info(?)').pluck().all(i.name)])
        .filter(([, , on]) => !on.every(own));
    const keys = db.prepare('select "table", "from", "to", on_delete from ' +
        "pragma_foreign_key_list('notes')").raw().all()
        .map(([t, ...rest]) => [t === '_docs_zstd' ? 'docs' : t, ...rest]);
    const types = db.prepare('select id, typeof(pages), pages from docs order by id').raw().all();
    return {columns, indexes, keys, types};
  } finally {
    db.close();
  }
}

// Steps named so fail loudly through the view with the given message and
// work on the plain table; scenarios run them last, once the rows have been
// compared.
const REFUSED = 'refused through the view: ';
// Steps named so report something else for the view than for the plain
// table, as the documentation lists: what the view reports is given to
// againstPlain (onView: the value, or a function of the plain table's), and
// the plain table must report something else.
const DIFFERS = 'differs on the view: ';

const RETURNING_REFUSED = 'INSERT … RETURNING through docs cannot report the new rows';
const UPSERT_REFUSED = 'cannot UPSERT a view';

async function outcome(run, refusal) {
  try {
    return await run();
  } catch (error) {
    return error.message.includes(refusal) ? 'refused' : `failed: ${error.message}`;
  }
}

// An error thrown to roll a transaction back, told apart from real failures.
class Rollback extends Error {}

async function rolledBack(run) {
  try {
    await run();
  } catch (error) {
    if (error instanceof Rollback) return 'rolled back';
    throw error;
  }
  return 'committed';
}

function compare(name, plain, seen, onView) {
  assert.deepEqual(seen.map(([step]) => step), plain.map(([step]) => step), name);
  for (let i = 0; i < plain.length; ++i) {
    const [step, expected] = plain[i];
    const got = seen[i][1];
    if (step.startsWith(REFUSED)) {
      assert.equal(got, 'refused', `${name}: ${step}`);
      assert.ok(expected !== 'refused' && !String(expected).startsWith('failed: '),
          `plain: ${step}: ${expected}`);
    } else if (step.startsWith(DIFFERS)) {
      const want = typeof onView[step] === 'function' ? onView[step](expected) : onView[step];
      assert.deepEqual(got, want, `${name}: ${step}`);
      assert.notDeepEqual(expected, want, `plain: ${step}`);
    } else {
      assert.deepEqual(got, expected, `${name}: ${step}`);
    }
  }
}

// Runs the scenario on a plain table and on a compressed one, maintained
// halfway or not, and expects every transcript to equal the plain table's.
// Steps named with DIFFERS expect what onView gives for them instead.
// Returns the plain transcript as a Map, for the checks of its own values.
async function againstPlain(stack, scenario, onView = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rowpack-stack-'));
  try {
    const variant = {compressed: false, maintained: false};
    const {makeDatabase: make, maintain: tidy} = module.exports;
    const plain = await scenario(make(dir, 'plain', false), variant, () => {});
    for (const maintained of [false, true]) {
      const name = `${stack}, compressed${maintained ? ', maintained halfway' : ''}`;
      const file = make(dir, `${stack}-${maintained}`, true);
      const seen = await scenario(file, {compressed: true, maintained},
          maintained ? () => tidy(file) : () => {});
      compare(name, plain, seen, onView);
    }
    return new Map(plain);
  } finally {
    fs.rmSync(dir, {recursive: true});
  }
}

// rowpack binds itself to the SQLite library that loaded it, one per
// process: a stack on node-sqlite3 (the shared libsqlite3) must not share
// its process with better-sqlite3 (which carries its own SQLite). Such a
// stack calls this first, and the helpers above then run in a child process.
function helpersInChild() {
  for (const name of ['makeDatabase', 'maintain', 'schemaOf']) {
    const inProcess = module.exports[name];
    module.exports[name] = (...args) => JSON.parse(childProcess.execFileSync(process.execPath,
        [__filename, name, ...args.map(String)], {encoding: 'utf8'}));
    module.exports[name].inProcess = inProcess;
  }
}

// Runs a stack's test and exits non-zero on any failure.
function main(run) {
  run().catch((error) => {
    console.error(error);
    process.exit(1);
  });
}

module.exports = {
  SCHEMA, MIGRATION, REFUSED, DIFFERS, RETURNING_REFUSED, UPSERT_REFUSED, Rollback,
  open, makeDatabase, maintain, schemaOf, outcome, rolledBack, againstPlain, main,
  helpersInChild,
};

if (require.main === module) {
  // A helper run for helpersInChild: its name, then its arguments.
  const [name, ...args] = process.argv.slice(2);
  const parsed = args.map((a) => (a === 'true' || a === 'false' ? a === 'true' : a));
  process.stdout.write(JSON.stringify(module.exports[name](...parsed) ?? null));
}
