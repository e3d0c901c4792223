# ActiveRecord 6.1 from Debian (ruby-activerecord) on ruby-sqlite3, which
# links the system's libsqlite3 (run.sh puts the project's first). Every
# connection of the pool loads rowpack; the model of a compressed table names
# its key, which ActiveRecord cannot read from a view (without it, create!
# returns an object whose id is nil).
require "active_record"
require "active_record/connection_adapters/sqlite3_adapter"

module LoadRowpack
  private

  def configure_connection
    super
    @connection.enable_load_extension(true)
    @connection.load_extension(ENV.fetch("ROWPACK_EXTENSION"))
    @connection.enable_load_extension(false)
  end
end
ActiveRecord::ConnectionAdapters::SQLite3Adapter.prepend(LoadRowpack)

ActiveRecord::Base.establish_connection(adapter: "sqlite3", database: ENV.fetch("ROWPACK_TEST_DB"))

$failures = 0
def expect(what, want, got)
  return if want == got
  warn "#{what}\n  expected: #{want.inspect}\n  got:      #{got.inspect}"
  $failures += 1
end

body = ->(n) { "entry #{n}: " + "ab" * 200 }
db = ActiveRecord::Base.connection
db.execute("create table docs(id integer primary key, body text)")
(1..20).each { |n| db.execute("insert into docs(body) values ('#{body[n]}')") }
db.execute(%q{select zstd_enable_transparent('{"table": "docs", "column": "body",
  "compression_level": 3, "dict_chooser": "''[nodict]''"}')})

# Defined once the table is compressed, as an application's model meets it.
class Doc < ActiveRecord::Base
  self.primary_key = "id"
end

created = Doc.create!(body: body[21])
expect("create! id", 21, created.id)
expect("find of the created row", body[21], Doc.find(21).body)
created.update!(body: "changed")
expect("update! then find", "changed", Doc.find(21).body)
expect("update_all count", 2, Doc.where(id: [1, 2]).update_all(body: "bulk"))
expect("destroy of a just-created object", true, Doc.create!(body: "gone").destroy.destroyed?)
expect("rows left", 21, Doc.count)
expect("delete_all count", 2, Doc.where(id: [1, 2]).delete_all)
expect("maintenance", 0, db.select_value("select zstd_incremental_maintenance(null, 1)"))
expect("rows compressed", 19, db.select_value("select count(*) from _docs_zstd where _body_dict = -1"))
expect("rows reading back", [*3..20].map { |n| body[n] } + ["changed"], Doc.order(:id).pluck(:body))

# A second connection of the pool loads rowpack too.
Thread.new do
  ActiveRecord::Base.connection_pool.with_connection do |second|
    expect("a second connection", true, !second.equal?(db))
    expect("the second connection's read", "changed", Doc.find(21).body)
  end
end.join

exit 1 if $failures > 0
puts "activerecord (#{ActiveRecord::VERSION::STRING}): ok"
