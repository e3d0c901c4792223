// Written as for a plain table; rowpack.knex.alterTable sends it through
// zstd_alter_transparent when docs is compressed.
const rowpack = require('rowpack');

exports.up = (knex) => rowpack.knex.alterTable(knex, 'docs', (t) => {
  t.integer('pages').defaultTo(0);
  t.renameColumn('title', 'heading');
  t.index(['heading'], 'docs_heading');
});

exports.down = () => {
  throw new Error('not needed');
};
