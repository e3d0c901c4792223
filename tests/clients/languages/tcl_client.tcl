# Tcl's sqlite3 package from Debian (libsqlite3-tcl), which links the system's
# libsqlite3 and needs the preupdate hook (run.sh puts the project's first):
# rowpack loaded, scenario.tsv run.
package require sqlite3

sqlite3 db $env(ROWPACK_TEST_DB)
db enable_load_extension 1
set extension $env(ROWPACK_EXTENSION)
db eval {select load_extension($extension)}
db enable_load_extension 0

set failures 0
set scenario [open $env(ROWPACK_SCENARIO)]
while {[gets $scenario line] >= 0} {
  if {$line eq "" || [string index $line 0] eq "#"} continue
  lassign [split $line "\t"] kind sql want
  switch -- $kind {
    value {
      set got [db onecolumn $sql]
    }
    insert {
      db eval $sql
      set got [expr {[db changes] == 1 ? [db last_insert_rowid] : "changes [db changes]"}]
    }
    default {
      db eval $sql
      continue
    }
  }
  if {$got ne $want} {
    puts stderr "$sql\n  expected: $want\n  got:      $got"
    incr failures
  }
}
close $scenario
db close
if {$failures} { exit 1 }
puts "tcl (sqlite3 [package present sqlite3]): ok"
