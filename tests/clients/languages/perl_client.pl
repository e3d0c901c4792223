#!/usr/bin/perl
# DBI with Debian's DBD::SQLite, which links the system's libsqlite3 (run.sh
# puts the project's first): rowpack loaded, scenario.tsv run.
use strict;
use warnings;
use DBI;

my $dbh = DBI->connect("dbi:SQLite:dbname=$ENV{ROWPACK_TEST_DB}", "", "",
  { RaiseError => 1, PrintError => 0, AutoCommit => 1 });
$dbh->sqlite_enable_load_extension(1);
# Through SQL: sqlite_load_extension() loses SQLite's message ("not an error").
$dbh->selectrow_array('select load_extension(?)', undef, $ENV{ROWPACK_EXTENSION});
$dbh->sqlite_enable_load_extension(0);

open(my $scenario, '<', $ENV{ROWPACK_SCENARIO}) or die "$ENV{ROWPACK_SCENARIO}: $!";
my $failures = 0;
while (my $line = <$scenario>) {
  chomp $line;
  next if $line =~ /^#/ || $line eq '';
  my ($kind, $sql, $want) = split /\t/, $line, 3;
  my $got;
  if ($kind eq 'value') {
    ($got) = $dbh->selectrow_array($sql);
  } elsif ($kind eq 'insert') {
    my $changes = $dbh->do($sql);
    $got = $dbh->last_insert_id(undef, undef, undef, undef);
    $got = "changes $changes" if $changes != 1;
  } else {
    $dbh->do($sql);
    next;
  }
  if (!defined $got || $got ne $want) {
    printf STDERR "%s\n  expected: %s\n  got:      %s\n", $sql, $want, $got // 'NULL';
    $failures++;
  }
}
$dbh->disconnect;
exit 1 if $failures;
print "perl (DBD::SQLite $DBD::SQLite::VERSION): ok\n";
