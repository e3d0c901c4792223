// Sequelize 6 on node-sqlite3 built against the project's SQLite, rowpack
// loaded into every connection it opens (rowpack.sqlite3Module as its
// dialectModule): ids of created instances, relations by them, save(),
// destroy(), update()/destroy() counts, bulkCreate with ignoreDuplicates
// (INSERT OR IGNORE), rows, transactions and a migration run by Umzug (what
// sequelize-cli runs migrations with, through rowpack.alterTable) as on a
// plain table, before and after maintenance. describeTable() of the view
// reports no key; upsert() is an UPSERT, refused through the view.
'use strict';
const assert = require('node:assert/strict');
const {Sequelize, DataTypes, Op, QueryTypes} = require('sequelize');
const {Umzug, SequelizeStorage} = require('umzug');
const rowpack = require('rowpack');
const c = require('./common.js');

c.helpersInChild();
const sqlite3 = rowpack.sqlite3Module(require('sqlite3'));

function connect(file, migrated = false) {
  const sequelize = new Sequelize({
    dialect: 'sqlite', storage: file, logging: false, dialectModule: sqlite3,
  });
  const titled = migrated ? {heading: DataTypes.TEXT, pages: DataTypes.TEXT} :
    {title: DataTypes.TEXT};
  const Doc = sequelize.define('Doc', {
    id: {type: DataTypes.INTEGER, primaryKey: true, autoIncrement: true},
    ...titled, body: DataTypes.TEXT,
  }, {tableName: 'docs', timestamps: false});
  const Note = sequelize.define('Note', {
    id: {type: DataTypes.INTEGER, primaryKey: true, autoIncrement: true},
    text: DataTypes.TEXT,
  }, {tableName: 'notes', timestamps: false});
  Doc.hasMany(Note, {foreignKey: 'doc_id', onDelete: 'CASCADE'});
  Note.belongsTo(Doc, {foreignKey: 'doc_id'});
  return {sequelize, Doc, Note};
}

// Migrations as Umzug runs them, each given Sequelize's query interface.
function migrator(sequelize) {
  // A raw query resolves to [rows, metadata].
  const alter = (queryInterface, statements) => rowpack.alterTable(
      async (sql, replacements) => (await queryInterface.sequelize.query(sql, {replacements}))[0],
      'docs', statements);
  return new Umzug({
    migrations: [
      {name: '001-docs-pages-heading', up: ({context}) => alter(context, c.MIGRATION.change)},
      {name: '002-docs-pages-text', up: ({context}) => alter(context, c.MIGRATION.retype)},
    ],
    context: sequelize.getQueryInterface(),
    storage: new SequelizeStorage({sequelize}),
    logger: undefined,
  });
}

const values = (instances) => instances.map((i) => i.get({plain: true}));

async function scenario(file, variant, between) {
  let {sequelize, Doc, Note} = connect(file);
  const t = [];
  const parent = await Doc.create({title: 'parent', body: 'a parent'});
  t.push(['parent id', parent.id]);
  t.push(['child ids', (await Promise.all(['a', 'b'].map((text) =>
    parent.createNote({text})))).map((n) => n.id)]);
  const draft = await Doc.create({title: 'draft', body: 'a draft'});
  draft.title = 'saved';
  draft.body = 'kept';
  await draft.save();
  t.push(['save after create', [draft.id, (await Doc.findByPk(draft.id)).get({plain: true})]]);
  const doomed = await Doc.create({title: 'doomed'});
  await doomed.destroy();
  t.push(['destroy just created', [doomed.id, await Doc.count({where: {id: doomed.id}})]]);
  t.push(['bulk create', (await Doc.bulkCreate([1, 2, 3].map((i) => ({title: `b${i}`}))))
      .map((d) => d.id)]);
  t.push(['update count', await Doc.update({body: 'u'}, {where: {title: {[Op.like]: 'b%'}}})]);
  t.push(['rolled back', await c.rolledBack(() => sequelize.transaction(async (transaction) => {
    await Doc.create({title: 'rolled back'}, {transaction});
    throw new c.Rollback();
  }))]);
  t.push(['after rollback', (await Doc.create({title: 'after rollback'})).id]);
  t.push(['or ignore', values(await Doc.bulkCreate([{id: parent.id, title: 'x'}],
      {ignoreDuplicates: true}))]);
  t.push(['or replace', await sequelize.query(
      "insert or replace into docs (id, title) values (40, 'r')", {type: QueryTypes.INSERT})]);
  await sequelize.close();
  between();
  ({sequelize, Doc, Note} = connect(file));
  t.push(['destroy count', await Doc.destroy({where: {id: parent.id}})]);
  t.push(['destroy none', await Doc.destroy({where: {id: 999}})]);
  t.push(['rows', values(await Doc.findAll({order: [['id', 'ASC']]}))]);
  t.push(['notes', values(await Note.findAll({order: [['id', 'ASC']]}))]);
  const described = await sequelize.getQueryInterface().describeTable('docs');
  t.push([c.DIFFERS + 'reflected key', Object.keys(described)
      .filter((name) => described[name].primaryKey)]);
  t.push(['migrations', (await migrator(sequelize).up()).map((m) => m.name)]);
  t.push(['schema after migration', c.schemaOf(file)]);
  await sequelize.close();
  ({sequelize, Doc, Note} = connect(file, true));
  t.push(['insert after migration', (await Doc.create({heading: 'm', body: 'new', pages: '3'}))
      .id]);
  t.push(['rows after migration', values(await Doc.findAll({order: [['id', 'ASC']]}))]);
  t.push([c.REFUSED + 'upsert', await c.outcome(async () =>
    (await Doc.upsert({id: 1, heading: 'u'}))[0].get({plain: true}), c.UPSERT_REFUSED)]);
  await sequelize.close();
  return t;
}

c.main(async () => {
  const plain = await c.againstPlain('Sequelize', scenario,
      {[c.DIFFERS + 'reflected key']: []});
  assert.equal(plain.get('parent id'), 2);
  assert.deepEqual(plain.get('child ids'), [1, 2]);
  assert.deepEqual(plain.get(c.DIFFERS + 'reflected key'), ['id']);
  assert.equal(plain.get('rolled back'), 'rolled back');
  assert.deepEqual(plain.get('migrations'), ['001-docs-pages-heading', '002-docs-pages-text']);
  console.log('Sequelize: ids, counts, rows and Umzug migrations as on a plain table');
});
