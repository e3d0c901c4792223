// A column's type changes by rebuilding the table from its whole new
// definition. Other tables reference docs, so foreign keys must be off while
// it is rebuilt, which SQLite switches only outside a transaction: the
// migration runs outside knex's, and the rebuild makes its own.
const rowpack = require('rowpack');

exports.config = {transaction: false};

exports.up = (knex) => rowpack.knex.alterTable(knex, 'docs',
    'create table docs (id integer primary key, heading text, body text, ' +
    "pages text default '0')");

exports.down = () => {
  throw new Error('not needed');
};
