<?php
// PDO's SQLite driver from Debian (php-sqlite3) cannot load an extension
// before PHP 8.4; run.sh preloads librowpack_autoload.so, which makes every
// connection of the process load rowpack. The driver links the system's
// libsqlite3 (run.sh puts the project's first).
require __DIR__ . '/php_scenario.php';

$db = new PDO('sqlite:' . getenv('ROWPACK_TEST_DB'));
$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);

exit(run_scenario(
  fn(string $sql) => $db->query($sql)->fetchColumn(),
  function (string $sql) use ($db): string {
    $changes = $db->exec($sql);
    return $changes == 1 ? $db->lastInsertId() : "changes $changes";
  },
  fn(string $sql) => $db->exec($sql),
  'php (PDO)'));
