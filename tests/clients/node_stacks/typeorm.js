// TypeORM on better-sqlite3 (its driver inserts without RETURNING and reads
// lastInsertRowid), rowpack loaded by the data source's prepareDatabase: the
// ids of saved entities, relations by them, update()/delete() counts, rows,
// transactions and a migration run by TypeORM's migrations runner (through
// rowpack.alterTable) as on a plain table, before and after maintenance.
// Its schema reading finds no table docs (a view); .orIgnore() and
// .orUpdate() of the query builder are UPSERTs, refused through the view.
'use strict';
const assert = require('node:assert/strict');
const {DataSource, EntitySchema, Like} = require('typeorm');
const rowpack = require('rowpack');
const c = require('./common.js');

const docColumns = {
  id: {type: 'integer', primary: true, generated: 'increment'},
  title: {type: 'text', nullable: true},
  body: {type: 'text', nullable: true},
};
const migratedColumns = {
  id: docColumns.id, heading: {type: 'text', nullable: true}, body: docColumns.body,
  pages: {type: 'text', nullable: true},
};
const entities = (columns) => [
  new EntitySchema({name: 'Doc', tableName: 'docs', columns}),
  new EntitySchema({
    name: 'Note', tableName: 'notes',
    columns: {id: docColumns.id, text: {type: 'text', nullable: true}},
    relations: {doc: {type: 'many-to-one', target: 'Doc', joinColumn: {name: 'doc_id'},
      onDelete: 'CASCADE'}},
  }),
];

// Migrations as TypeORM runs them: classes whose up() gets a query runner.
// The runner turns foreign keys off around them, as the rebuild needs.
const alter = (queryRunner, statements) => rowpack.alterTable(
    (sql, params) => queryRunner.query(sql, params), 'docs', statements);
class DocsPagesHeading1766000000000 {
  async up(queryRunner) {
    await alter(queryRunner, c.MIGRATION.change);
  }
  async down() {}
}
class DocsPagesText1766000000001 {
  async up(queryRunner) {
    await alter(queryRunner, c.MIGRATION.retype);
  }
  async down() {}
}

async function connect(file, columns = docColumns) {
  const source = new DataSource({
    type: 'better-sqlite3', database: file, entities: entities(columns),
    migrations: [DocsPagesHeading1766000000000, DocsPagesText1766000000001],
    prepareDatabase: (db) => rowpack.load(db),
  });
  return source.initialize();
}

const plainObjects = (rows) => rows.map((row) => ({...row}));

async function scenario(file, variant, between) {
  let source = await connect(file);
  let docs = source.getRepository('Doc');
  const notes = source.getRepository('Note');
  const t = [];
  const parent = await docs.save({title: 'parent', body: 'a parent'});
  t.push(['parent id', parent.id]);
  t.push(['child ids', (await notes.save([{doc: parent, text: 'a'}, {doc: parent, text: 'b'}]))
      .map((n) => n.id)]);
  const draft = await docs.save(docs.create({title: 'draft', body: 'a draft'}));
  draft.title = 'saved';
  draft.body = 'kept';
  await docs.save(draft);
  t.push(['save after create', [draft.id, await docs.findOneBy({id: draft.id})]]);
  const doomed = await docs.save({title: 'doomed'});
  const doomedId = doomed.id;
  await docs.remove(doomed);
  t.push(['remove just created', [doomedId, doomed.id, await docs.countBy({id: doomedId})]]);
  t.push(['bulk insert', (await docs.insert([1, 2, 3].map((i) => ({title: `b${i}`}))))
      .identifiers]);
  t.push(['update count', (await docs.update({title: Like('b%')}, {body: 'u'})).affected]);
  t.push(['rolled back', await c.rolledBack(() => source.transaction(async (manager) => {
    await manager.getRepository('Doc').save({title: 'rolled back'});
    throw new c.Rollback();
  }))]);
  t.push(['after rollback', (await docs.save({title: 'after rollback'})).id]);
  // INSERT OR of TypeORM's query builder is an UPSERT; SQL says it as SQLite.
  const run = async (sql, params) => {
    const runner = source.createQueryRunner();
    try {
      // For a statement that returns no rows, raw is the last rowid.
      const {raw, affected} = await runner.query(sql, params, true);
      return [Number(raw), affected];
    } finally {
      await runner.release();
    }
  };
  t.push(['or ignore', await run("insert or ignore into docs (id, title) values (?, 'x')",
      [parent.id])]);
  t.push(['or replace', await run("insert or replace into docs (id, title) values (40, 'r')")]);
  await source.destroy();
  between();
  source = await connect(file);
  docs = source.getRepository('Doc');
  t.push(['delete count', (await docs.delete(parent.id)).affected]);
  t.push(['delete none', (await docs.delete(999)).affected]);
  t.push(['rows', plainObjects(await docs.find({order: {id: 'ASC'}}))]);
  t.push(['notes', await source.query('select * from notes order by id')]);
  const reader = source.createQueryRunner();
  const table = await reader.getTable('docs');
  await reader.release();
  t.push([c.DIFFERS + 'reflected key', table && table.primaryColumns.map((col) => col.name)]);

  t.push(['migrations', (await source.runMigrations({transaction: 'all'}))
      .map((m) => m.name)]);
  await source.destroy();
  t.push(['schema after migration', c.schemaOf(file)]);
  source = await connect(file, migratedColumns);
  docs = source.getRepository('Doc');
  t.push(['insert after migration', (await docs.save({heading: 'm', body: 'new', pages: '3'}))
      .id]);
  t.push(['rows after migration', plainObjects(await docs.find({order: {id: 'ASC'}}))]);
  t.push([c.REFUSED + 'or ignore of the query builder', await c.outcome(async () =>
    (await docs.createQueryBuilder().insert().values({id: 1, heading: 'i'}).orIgnore()
        .execute()).identifiers, c.UPSERT_REFUSED)]);
  t.push([c.REFUSED + 'upsert', await c.outcome(async () =>
    (await docs.upsert({id: 1, heading: 'u'}, ['id'])).identifiers, c.UPSERT_REFUSED)]);
  await source.destroy();
  return t;
}

c.main(async () => {
  const plain = await c.againstPlain('TypeORM', scenario,
      {[c.DIFFERS + 'reflected key']: undefined});
  assert.equal(plain.get('parent id'), 2);
  assert.deepEqual(plain.get('child ids'), [1, 2]);
  assert.deepEqual(plain.get('or ignore'), [7, 0]);
  assert.deepEqual(plain.get('or replace'), [40, 1]);
  assert.deepEqual(plain.get(c.DIFFERS + 'reflected key'), ['id']);
  assert.deepEqual(plain.get('migrations'), ['DocsPagesHeading1766000000000',
    'DocsPagesText1766000000001']);
  assert.equal(plain.get('rolled back'), 'rolled back');
  console.log('TypeORM: ids, counts, rows and its migrations as on a plain table');
});
