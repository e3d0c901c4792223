// Run in a directory where the rowpack package was installed: loads it into
// better-sqlite3 and node-sqlite3, reads a compressed value back through
// both, and checks where the library came from. Arguments: the library's
// expected path and the package's expected version.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const Database = require('better-sqlite3');
const sqlite3 = require('sqlite3');
const rowpack = require('rowpack');

const [expectedLibrary, expectedVersion] = process.argv.slice(2);
assert.equal(fs.realpathSync(rowpack.getLoadablePath()), fs.realpathSync(expectedLibrary));
const installed = path.dirname(require.resolve('rowpack/package.json'));
assert.equal(require(path.join(installed, 'package.json')).version, expectedVersion);

const body = 'a value that rowpack compresses, '.repeat(40);
const file = path.resolve('docs.db');
const db = new Database(file);
rowpack.load(db);
assert.equal(db.prepare('select zstd_decompress(zstd_compress(?), 1) as v').get(body).v, body);
db.exec('create table docs (id integer primary key, body text)');
db.prepare('insert into docs (body) values (?)').run(body);
assert.equal(db.prepare('select zstd_enable_transparent(?) as r').get(JSON.stringify(
    {table: 'docs', column: 'body', compression_level: 3, dict_chooser: "'[nodict]'"})).r,
'Done!');
assert.equal(db.prepare('insert into docs (body) values (?)').run(body + '!').lastInsertRowid, 2);
while (db.prepare('select zstd_incremental_maintenance(null, 1) as more').get().more) { /* */ }
assert.equal(db.prepare(
    'select count(*) as n from _docs_zstd where _body_dict is not null').get().n, 2);
assert.ok(db.prepare('select length(body) as n from _docs_zstd where id = 1').get().n <
  body.length, 'the stored value is not compressed');
db.close();

// node-sqlite3 reports through callbacks; its SQLite must be one that rowpack
// accepts, which a bundled one may not be.
const conn = new sqlite3.Database(file);
const get = (sql, ...params) => new Promise((resolve, reject) =>
  conn.get(sql, params, (error, row) => (error ? reject(error) : resolve(row))));
(async () => {
  await rowpack.load(conn);
  const {v} = await get('select sqlite_version() as v');
  const [major, minor, patch] = v.split('.').map(Number);
  assert.ok(major * 1e6 + minor * 1e3 + patch >= 3049001, `node-sqlite3 links SQLite ${v}`);
  assert.deepEqual(await get('select id, body from docs where id = 2'), {id: 2, body: body + '!'});
  await new Promise((resolve) => conn.close(resolve));
  // A load that fails rejects rather than passing unnoticed.
  const bad = new sqlite3.Database(':memory:');
  process.env.ROWPACK_EXTENSION = __filename;
  await assert.rejects(rowpack.load(bad), /node_package_check/);
  bad.close();
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
