<?php
// Runs scenario.tsv through the three callables the client passes: a query's
// first value, an insert's last id (or its wrong change count), a statement.
function run_scenario(callable $value, callable $insert, callable $run, string $name): int {
  $failures = 0;
  foreach (file(getenv('ROWPACK_SCENARIO'), FILE_IGNORE_NEW_LINES) as $line) {
    if ($line === '' || $line[0] === '#') continue;
    [$kind, $sql, $want] = array_pad(explode("\t", $line, 3), 3, null);
    if ($kind === 'value') {
      $got = $value($sql);
    } elseif ($kind === 'insert') {
      $got = $insert($sql);
    } else {
      $run($sql);
      continue;
    }
    if ($got === null || (string)$got !== $want) {
      fwrite(STDERR, "$sql\n  expected: $want\n  got:      " . var_export($got, true) . "\n");
      $failures++;
    }
  }
  if ($failures) return 1;
  echo "$name: ok\n";
  return 0;
}
