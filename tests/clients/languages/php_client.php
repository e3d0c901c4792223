<?php
// PHP's SQLite3 class from Debian (php-sqlite3), which links the system's
// libsqlite3 (run.sh puts the project's first). loadExtension() takes a file
// name inside sqlite3.extension_dir, which run.sh sets to the build directory.
require __DIR__ . '/php_scenario.php';

$db = new SQLite3(getenv('ROWPACK_TEST_DB'));
$db->enableExceptions(true);
$db->loadExtension(basename(getenv('ROWPACK_EXTENSION')));

exit(run_scenario(
  fn(string $sql) => $db->querySingle($sql),
  function (string $sql) use ($db): string {
    $db->exec($sql);
    return $db->changes() == 1 ? (string)$db->lastInsertRowID() : 'changes ' . $db->changes();
  },
  fn(string $sql) => $db->exec($sql),
  'php (SQLite3 class)'));
