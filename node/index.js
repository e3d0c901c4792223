// Loads the rowpack SQLite extension into a connection of better-sqlite3 or
// of node-sqlite3 (the `sqlite3` package):
//
//   const Database = require('better-sqlite3');
//   const rowpack = require('rowpack');
//   const db = new Database('app.db');
//   rowpack.load(db);
//
// The library is looked up at the first of: the file named by the
// environment variable ROWPACK_EXTENSION; librowpack.so beside this file (as
// a packed package carries it); the build directory of the checkout this
// package lives in (ROWPACK_BUILD_DIR, else build/).
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const fileName = process.platform === 'win32' ? 'rowpack.dll' : 'librowpack.so';
// npm links a package installed from a directory, and Node resolves the link,
// so this is the checkout even then.
const checkout = path.resolve(__dirname, '..');

function getLoadablePath() {
  const explicit = process.env.ROWPACK_EXTENSION;
  if (explicit) {
    // SQLite accepts the name without its suffix; so does this.
    for (const file of [explicit, explicit + path.extname(fileName)]) {
      if (fs.statSync(file, {throwIfNoEntry: false})?.isFile()) return path.resolve(file);
    }
    throw new Error(`rowpack: ROWPACK_EXTENSION names ${explicit}, which does not exist`);
  }
  const buildDir = process.env.ROWPACK_BUILD_DIR || path.join(checkout, 'build');
  const candidates = [path.join(__dirname, fileName), path.join(buildDir, fileName)];
  const found = candidates.find((file) => fs.statSync(file, {throwIfNoEntry: false})?.isFile());
  if (!found) {
    throw new Error(`rowpack: no ${fileName} at ${candidates.join(' or ')}; build it with ` +
      './scripts/build.sh or set ROWPACK_EXTENSION to the library\'s path');
  }
  return found;
}

// node-sqlite3 runs every call on a worker and reports through callbacks;
// better-sqlite3 is synchronous and has no serialize().
function isNodeSqlite3(db) {
  return typeof db.serialize === 'function' && typeof db.prepare === 'function' &&
    typeof db.pragma !== 'function';
}

// rowpack binds itself to the SQLite library that loads it, one per process,
// and calls through that library's routines. better-sqlite3 carries an
// SQLite of its own and node-sqlite3 another (or the system's), so after
// both had loaded it, the connections of one would run on the other's SQLite
// and crash. The first client to load it is the only one let in.
let bound = null; // {kind, Database}

function checkOneLibrary(db, kind) {
  if (bound === null) return;
  const Class = db.constructor;
  if (db instanceof bound.Database || bound.Database.prototype instanceof Class) return;
  throw new Error(`rowpack: this process loaded rowpack into ${bound.kind}, whose SQLite is ` +
    `not ${kind}'s; it runs on one SQLite library per process: use one of the two (or ` +
    'another process)');
}

function bind(db, kind) {
  if (bound === null) bound = {kind, Database: db.constructor};
}

// db: a better-sqlite3 Database, loaded at once (returns nothing), or a
// node-sqlite3 Database, for which a promise settles when the library is
// loaded. node-sqlite3 queues the load before any statement issued after
// this call, so those statements see rowpack even unawaited; await the
// promise to hear of a failure.
function load(db) {
  const file = getLoadablePath();
  const kind = isNodeSqlite3(db) ? 'node-sqlite3' : 'better-sqlite3';
  checkOneLibrary(db, kind);
  if (kind === 'better-sqlite3') {
    db.loadExtension(file);
    bind(db, kind);
    return undefined;
  }
  return new Promise((resolve, reject) => {
    db.loadExtension(file, (error) => {
      if (error) {
        reject(error);
      } else {
        bind(db, kind);
        resolve();
      }
    });
  });
}

// The node-sqlite3 module with rowpack loaded into every Database it opens,
// before the open callback runs, for libraries that open connections of
// their own (Sequelize, through its dialectModule option; it opens one per
// transaction):
//
//   new Sequelize({dialect: 'sqlite', storage: 'app.db',
//                  dialectModule: rowpack.sqlite3Module(require('sqlite3'))});
function sqlite3Module(sqlite3) {
  class Database extends sqlite3.Database {
    constructor(filename, ...rest) {
      const callback = typeof rest[rest.length - 1] === 'function' ? rest.pop() : undefined;
      let self;
      super(filename, ...rest, (error) => {
        if (error) {
          if (callback) callback.call(self, error);
          return;
        }
        // The open callback runs once rowpack is loaded: statements issued
        // from it on see rowpack (issued earlier, they may run before it).
        load(self).then(() => callback?.call(self, null), (loadError) => {
          if (callback) callback.call(self, loadError);
          else self.emit('error', loadError);
        });
      });
      self = this;
    }
  }
  return Object.assign(Object.create(sqlite3), {Database});
}

module.exports = {
  load, getLoadablePath, sqlite3Module, alterTable: require('./alter.js').alterTable,
};
Object.defineProperty(module.exports, 'knex', {
  enumerable: true,
  get: () => require('./knex.js'),
});
