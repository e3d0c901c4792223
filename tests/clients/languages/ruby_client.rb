# Debian's ruby-sqlite3, which links the system's libsqlite3 (run.sh puts the
# project's first): rowpack loaded, scenario.tsv run.
require "sqlite3"

db = SQLite3::Database.new(ENV.fetch("ROWPACK_TEST_DB"))
db.enable_load_extension(true)
db.load_extension(ENV.fetch("ROWPACK_EXTENSION"))
db.enable_load_extension(false)

failures = 0
File.foreach(ENV.fetch("ROWPACK_SCENARIO"), chomp: true) do |line|
  next if line.start_with?("#") || line.empty?
  kind, sql, want = line.split("\t", 3)
  case kind
  when "value"
    got = db.get_first_value(sql)&.to_s
  when "insert"
    db.execute(sql)
    got = db.changes == 1 ? db.last_insert_row_id.to_s : "changes #{db.changes}"
  else
    db.execute(sql)
    next
  end
  next if got == want
  warn "#{sql}\n  expected: #{want}\n  got:      #{got.inspect}"
  failures += 1
end
db.close
exit 1 if failures > 0
puts "ruby (sqlite3 #{SQLite3::VERSION}): ok"
