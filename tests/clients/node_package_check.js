// Run in a directory where the rowpack package was installed, once per
// client (rowpack runs on one SQLite library per process): better-sqlite3
// makes docs.db with a compressed table, node-sqlite3 reads it back. Each
// checks where the library came from and that loading into the other client
// in the same process is refused. Arguments: the client, the library's
// expected path and the package's expected version.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const Database = require('better-sqlite3');
const sqlite3 = require('sqlite3');
const rowpack = require('rowpack');

const [client, expectedLibrary, expectedVersion] = process.argv.slice(2);
assert.equal(fs.realpathSync(rowpack.getLoadablePath()), fs.realpathSync(expectedLibrary));
const installed = path.dirname(require.resolve('rowpack/package.json'));
assert.equal(require(path.join(installed, 'package.json')).version, expectedVersion);

const body = 'a value that rowpack compresses, '.repeat(40);
const file = path.resolve('docs.db');
const ONE_LIBRARY = /loaded rowpack into .*one SQLite library per process/;

function betterSqlite3() {
  const db = new Database(file);
  rowpack.load(db);
  assert.equal(db.prepare('select zstd_decompress(zstd_compress(?), 1) as v').get(body).v, body);
  db.exec('create table docs (id integer primary key, body text)');
  db.prepare('insert into docs (body) values (?)').run(body);
  assert.equal(db.prepare('select zstd_enable_transparent(?) as r').get(JSON.stringify(
      {table: 'docs', column: 'body', compression_level: 3, dict_chooser: "'[nodict]'"})).r,
  'Done!');
  assert.equal(db.prepare('insert into docs (body) values (?)').run(body + '!').lastInsertRowid,
      2);
  while (db.prepare('select zstd_incremental_maintenance(null, 1) as more').get().more) { /* */ }
  assert.equal(db.prepare(
      'select count(*) as n from _docs_zstd where _body_dict is not null').get().n, 2);
  assert.ok(db.prepare('select length(body) as n from _docs_zstd where id = 1').get().n <
    body.length, 'the stored value is not compressed');
  assert.throws(() => rowpack.load(new sqlite3.Database(':memory:')), ONE_LIBRARY);
  db.close();
}

// node-sqlite3 reports through callbacks; its SQLite must be one that rowpack
// accepts, which a bundled one may not be.
async function nodeSqlite3() {
  const conn = new sqlite3.Database(file);
  const get = (sql, ...params) => new Promise((resolve, reject) =>
    conn.get(sql, params, (error, row) => (error ? reject(error) : resolve(row))));
  // A load that fails rejects rather than passing unnoticed (and binds nothing).
  process.env.ROWPACK_EXTENSION = __filename;
  await assert.rejects(rowpack.load(conn), /node_package_check/);
  delete process.env.ROWPACK_EXTENSION; // found as before: beside index.js or in the build
  await rowpack.load(conn);
  const {v} = await get('select sqlite_version() as v');
  const [major, minor, patch] = v.split('.').map(Number);
  assert.ok(major * 1e6 + minor * 1e3 + patch >= 3049001, `node-sqlite3 links SQLite ${v}`);
  assert.deepEqual(await get('select id, body from docs where id = 2'), {id: 2, body: body + '!'});
  assert.throws(() => rowpack.load(new Database(':memory:')), ONE_LIBRARY);
  await new Promise((resolve) => conn.close(resolve));
}

(client === 'better-sqlite3' ? Promise.resolve().then(betterSqlite3) : nodeSqlite3())
    .catch((error) => {
      console.error(error);
      process.exit(1);
    });
