// Drizzle on better-sqlite3, rowpack loaded into the connection handed to
// drizzle(): the ids and counts of .run(), rows, transactions and a migration
// applied by Drizzle's migrator (the SQL files that drizzle-kit writes, the
// compressed table's statements as zstd_alter_transparent calls) as on a
// plain table, before and after maintenance. .returning() and
// .onConflictDoUpdate()/.onConflictDoNothing() fail loudly through the view.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {drizzle} = require('drizzle-orm/better-sqlite3');
const {migrate} = require('drizzle-orm/better-sqlite3/migrator');
const {sqliteTable, integer, text} = require('drizzle-orm/sqlite-core');
const {eq, like, sql} = require('drizzle-orm');
const c = require('./common.js');

const docs = sqliteTable('docs', {
  id: integer('id').primaryKey(), title: text('title'), body: text('body'),
});
const notes = sqliteTable('notes', {
  id: integer('id').primaryKey(),
  docId: integer('doc_id').notNull().references(() => docs.id, {onDelete: 'cascade'}),
  text: text('text'),
});
const migratedDocs = sqliteTable('docs', {
  id: integer('id').primaryKey(), heading: text('heading'), body: text('body'),
  pages: text('pages'),
});

// The migration as Drizzle's folder holds it: the journal and one SQL file
// per migration, statements apart by its breakpoint marker. For the plain
// table the rebuild is SQLite's procedure (as drizzle-kit writes it); for a
// compressed one each statement is a call, as a custom migration.
function writeMigrations(dir, compressed) {
  const rebuild = [
    c.MIGRATION.retype.replace('create table docs', 'create table __new_docs'),
    'insert into __new_docs (id, heading, body, pages) select id, heading, body, pages from docs',
    'drop table docs',
    'alter table __new_docs rename to docs',
    'create index docs_heading on docs (heading)',
  ];
  const call = (statement) => `select zstd_alter_transparent('docs', '${
    statement.replace(/'/g, "''")}')`;
  const files = [
    ['0000_docs_pages_heading', compressed ? c.MIGRATION.change.map(call) : c.MIGRATION.change],
    ['0001_docs_pages_text', compressed ? [call(c.MIGRATION.retype)] : rebuild],
  ];
  fs.mkdirSync(path.join(dir, 'meta'), {recursive: true});
  fs.writeFileSync(path.join(dir, 'meta', '_journal.json'), JSON.stringify({
    version: '7', dialect: 'sqlite',
    entries: files.map(([tag], idx) => ({idx, version: '6', when: 1766000000000 + idx, tag,
      breakpoints: true})),
  }));
  for (const [tag, statements] of files) {
    fs.writeFileSync(path.join(dir, `${tag}.sql`),
        statements.map((s) => `${s};`).join('\n--> statement-breakpoint\n'));
  }
}

async function scenario(file, variant, between) {
  let sqlite = c.open(file);
  let db = drizzle({client: sqlite});
  const t = [];
  const ran = (info) => [Number(info.lastInsertRowid), info.changes];
  const parent = db.insert(docs).values({title: 'parent', body: 'a parent'}).run();
  t.push(['parent', ran(parent)]);
  const id = Number(parent.lastInsertRowid);
  t.push(['children', ['a', 'b'].map((x) => ran(db.insert(notes).values({docId: id, text: x})
      .run()))]);
  const created = Number(db.insert(docs).values({title: 'draft', body: 'a draft'}).run()
      .lastInsertRowid);
  t.push(['save after create', db.update(docs).set({title: 'saved', body: 'kept'})
      .where(eq(docs.id, created)).run().changes]);
  const doomed = Number(db.insert(docs).values({title: 'doomed'}).run().lastInsertRowid);
  t.push(['delete just created', [doomed, db.delete(docs).where(eq(docs.id, doomed)).run()
      .changes]]);
  t.push(['bulk insert', ran(db.insert(docs).values([1, 2, 3].map((i) => ({title: `b${i}`})))
      .run())]);
  t.push(['update count', db.update(docs).set({body: 'u'}).where(like(docs.title, 'b%')).run()
      .changes]);
  let rolledBack = 'committed';
  try {
    db.transaction((tx) => {
      tx.insert(docs).values({title: 'rolled back'}).run();
      tx.rollback();
    });
  } catch (error) {
    if (error.constructor.name !== 'TransactionRollbackError') throw error;
    rolledBack = 'rolled back';
  }
  t.push(['rolled back', rolledBack]);
  t.push(['after rollback', ran(db.insert(docs).values({title: 'after rollback'}).run())]);
  // Drizzle has no INSERT OR of its own: SQL through db.run().
  t.push(['or ignore',
    ran(db.run(sql`insert or ignore into docs (id, title) values (${id}, 'x')`))]);
  t.push(['or replace',
    ran(db.run(sql`insert or replace into docs (id, title) values (40, 'r')`))]);
  sqlite.close();
  between();
  sqlite = c.open(file);
  db = drizzle({client: sqlite});
  t.push(['delete count', db.delete(docs).where(eq(docs.id, id)).run().changes]);
  t.push(['delete none', db.delete(docs).where(eq(docs.id, 999)).run().changes]);
  t.push(['rows', db.select().from(docs).orderBy(docs.id).all()]);
  t.push(['notes', db.select().from(notes).orderBy(notes.id).all()]);

  // The migrator runs every pending migration in one transaction; the
  // rebuild needs foreign keys off, which only outside it can be switched.
  const folder = path.join(path.dirname(file), `drizzle-${path.basename(file, '.db')}`);
  writeMigrations(folder, variant.compressed);
  sqlite.pragma('foreign_keys = off');
  migrate(db, {migrationsFolder: folder});
  t.push(['foreign key check', sqlite.pragma('foreign_key_check')]);
  sqlite.pragma('foreign_keys = on');
  t.push(['schema after migration', c.schemaOf(file)]);
  t.push(['insert after migration', ran(db.insert(migratedDocs)
      .values({heading: 'm', body: 'new', pages: '3'}).run())]);
  t.push(['rows after migration', db.select().from(migratedDocs).orderBy(migratedDocs.id).all()]);

  t.push([c.REFUSED + 'insert returning', await c.outcome(() => db.insert(migratedDocs)
      .values({heading: 'r'}).returning().get(), c.RETURNING_REFUSED)]);
  t.push([c.REFUSED + 'upsert', await c.outcome(() => db.insert(migratedDocs)
      .values({id: 1, heading: 'u'}).onConflictDoUpdate({target: migratedDocs.id,
        set: {heading: 'u'}}).run().changes, c.UPSERT_REFUSED)]);
  t.push([c.REFUSED + 'insert ignoring conflicts', await c.outcome(() => db.insert(migratedDocs)
      .values({id: 1, heading: 'u'}).onConflictDoNothing().run().changes, c.UPSERT_REFUSED)]);
  sqlite.close();
  return t;
}

c.main(async () => {
  const plain = await c.againstPlain('drizzle', scenario);
  assert.deepEqual(plain.get('parent'), [2, 1]);
  assert.equal(plain.get('rolled back'), 'rolled back');
  assert.deepEqual(plain.get('foreign key check'), []);
  assert.deepEqual(plain.get('schema after migration').indexes, [['docs_heading', 0, ['heading']]]);
  console.log('Drizzle: ids, counts, rows and its migrator as on a plain table');
});
