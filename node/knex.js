// Schema changes from knex migrations that work on a compressed table as on
// a plain one (see alter.js):
//
//   const rowpack = require('rowpack');
//   exports.up = (knex) => rowpack.knex.alterTable(knex, 'docs', (t) => {
//     t.integer('pages');
//     t.renameColumn('title', 'heading');
//     t.index(['heading'], 'docs_heading');
//   });
//
// `change` is what knex.schema.alterTable takes (a function of the table
// builder), or SQL: one statement or an array of them, written for the plain
// table; the table's whole new CREATE TABLE rebuilds it, which is how a
// column's type changes.
'use strict';
const alter = require('./alter.js');

function queryOf(knex) {
  return (sql, params = []) => knex.raw(sql, params);
}

// knex compiles some changes (a column's type, a dropped foreign key) into
// a copy of the table through a temporary one, which it runs itself and
// which has no statement to send.
function compile(knex, table, change) {
  return knex.schema.alterTable(table, change).toSQL().map((entry) => {
    if (typeof entry.sql !== 'string' || entry.sql === '' || entry.statementsProducer) {
      throw new Error(`rowpack: knex changes ${table} here by copying it through a new table, ` +
        'which a compressed table cannot take; pass the table\'s whole new CREATE TABLE ' +
        'statement instead');
    }
    return entry.bindings?.length ? knex.raw(entry.sql, entry.bindings).toQuery() : entry.sql;
  });
}

async function alterTable(knex, table, change) {
  const query = queryOf(knex);
  if (typeof change !== 'function') return alter.alterTable(query, table, change);
  if (!(await alter.isCompressed(query, table))) return knex.schema.alterTable(table, change);
  return alter.alterTable(query, table, compile(knex, table, change));
}

module.exports = {
  alterTable,
  isCompressed: (knex, table) => alter.isCompressed(queryOf(knex), table),
};
