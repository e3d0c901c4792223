// Transparent compression driven from Node's better-sqlite3 (which brings its
// own SQLite), loaded through the project's package (node/).
// ROWPACK_EXTENSION names the built extension.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const Database = require('better-sqlite3');
const rowpack = require('rowpack');

// Where the package finds the library, by environment.
function checkLoadablePath() {
  const extension = process.env.ROWPACK_EXTENSION;
  const stem = extension.replace(/\.so$/, '');
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'rowpack-'));
  const cases = [ // environment, the path found or a pattern of the error
    [{ROWPACK_EXTENSION: extension}, extension],
    [{ROWPACK_EXTENSION: stem}, extension],
    [{ROWPACK_EXTENSION: stem + '.missing'}, /ROWPACK_EXTENSION names .*\.missing/],
    [{ROWPACK_EXTENSION: '', ROWPACK_BUILD_DIR: path.dirname(extension)}, extension],
    [{ROWPACK_EXTENSION: '', ROWPACK_BUILD_DIR: empty}, /no librowpack\.so at .*rowpack-/],
  ];
  const saved = {...process.env};
  try {
    for (const [env, want] of cases) {
      Object.assign(process.env, env);
      if (want instanceof RegExp) {
        assert.throws(() => rowpack.getLoadablePath(), want);
      } else {
        assert.equal(fs.realpathSync(rowpack.getLoadablePath()), fs.realpathSync(want));
      }
      process.env = {...saved};
    }
  } finally {
    process.env = saved;
    fs.rmSync(empty, {recursive: true});
  }
}
checkLoadablePath();

function document(i, rand) {
  const words = ['alpha', 'beta', 'gamma', 'delta', 'service', 'request', 'latency', 'user',
    'cache', 'miss', 'hit', 'error', 'timeout', 'payload', 'region'];
  const body = Array.from({length: 120}, () => words[Math.floor(rand() * words.length)]).join(' ');
  return JSON.stringify({id: i, kind: 'event', seq: Math.floor(rand() * 1e9), text: body});
}

function seeded(seed) {
  // Small deterministic generator so that the data set is the same each run.
  return () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
}

const db = new Database(':memory:');
const [major, minor] = db.prepare('select sqlite_version() as v').get().v.split('.').map(Number);
assert.ok(major > 3 || (major === 3 && minor >= 49), 'host SQLite too old');
rowpack.load(db);

const rand = seeded(5);
const originals = new Map();
for (let i = 1; i <= 1400; i++) originals.set(i, document(i, rand));
db.exec('create table docs(id integer primary key, body text)');
const insert = db.prepare('insert into docs values (?, ?)');
for (const [id, body] of originals) if (id <= 700) insert.run(id, body);

const config = JSON.stringify({
  table: 'docs', column: 'body', compression_level: 3,
  dict_chooser: "case when id % 2 = 0 then 'even' else '[nodict]' end",
});
assert.equal(db.prepare('select zstd_enable_transparent(?) as r').get(config).r, 'Done!');
const insertView = db.prepare('insert into docs values (?, ?)');
for (const [id, body] of originals) if (id > 700) insertView.run(id, body);

const maintain = db.prepare('select zstd_incremental_maintenance(null, 1) as r');
assert.equal(maintain.get().r, 0);
assert.equal(db.prepare('select count(*) as n from _docs_zstd where _body_dict is null').get().n, 0);
const dictId = db.prepare("select id from _zstd_dicts where chooser_key = 'even'").get().id;
const groups = db.prepare('select _body_dict as d, count(*) as n from _docs_zstd group by 1').all();
assert.deepEqual(groups.map((g) => [g.d, g.n]).sort(), [[-1, 700], [dictId, 700]].sort());

for (const row of db.prepare('select id, body from docs').iterate()) {
  assert.equal(row.body, originals.get(row.id));
}
assert.equal(db.prepare('select count(*) as n from docs').get().n, 1400);

db.prepare("update docs set body = 'changed' where id = 2").run();
assert.equal(db.prepare('select body from docs where id = 2').get().body, 'changed');
assert.equal(maintain.get().r, 0);
assert.equal(db.prepare('select _body_dict as d from _docs_zstd where id = 2').get().d, dictId);
assert.equal(db.prepare('select body from docs where id = 2').get().body, 'changed');
console.log('node client: ok');
