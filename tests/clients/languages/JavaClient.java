// JDBC with Debian's xerial driver (libxerial-sqlite-jdbc-java), whose native
// part links the system's libsqlite3 (run.sh puts the project's first):
// extension loading switched on through the driver's configuration, rowpack
// loaded, scenario.tsv run. Started as a single source file (java File.java).
import java.nio.file.Files;
import java.nio.file.Path;
import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.Statement;
import org.sqlite.SQLiteConfig;

public class JavaClient {
  public static void main(String[] args) throws Exception {
    SQLiteConfig config = new SQLiteConfig();
    config.enableLoadExtension(true);
    int failures = 0;
    try (Connection db = config.createConnection("jdbc:sqlite:" + System.getenv("ROWPACK_TEST_DB"))) {
      try (PreparedStatement load = db.prepareStatement("select load_extension(?)")) {
        load.setString(1, System.getenv("ROWPACK_EXTENSION"));
        load.executeQuery().close();
      }
      for (String line : Files.readAllLines(Path.of(System.getenv("ROWPACK_SCENARIO")))) {
        if (line.isEmpty() || line.startsWith("#")) continue;
        String[] fields = line.split("\t", 3);
        String sql = fields[1];
        String got;
        try (Statement statement = db.createStatement()) {
          switch (fields[0]) {
            case "value":
              try (ResultSet rows = statement.executeQuery(sql)) {
                got = rows.next() ? rows.getString(1) : null;
              }
              break;
            case "insert":
              // A prepared statement's count is sqlite3_changes(); a plain
              // Statement's executeUpdate(sql) counts by
              // sqlite3_total_changes(), which also counts the rows that the
              // view's triggers write (2 for one row through the view).
              try (PreparedStatement insert = db.prepareStatement(sql)) {
                int changes = insert.executeUpdate();
                try (ResultSet keys = insert.getGeneratedKeys()) {
                  got = !keys.next() ? null : changes == 1 ? keys.getString(1) : "changes " + changes;
                }
              }
              break;
            default:
              statement.execute(sql);
              continue;
          }
        }
        if (!fields[2].equals(got)) {
          System.err.printf("%s%n  expected: %s%n  got:      %s%n", sql, fields[2], got);
          failures++;
        }
      }
      if (failures == 0) {
        System.out.println("java (JDBC " + db.getMetaData().getDriverVersion() + ", SQLite "
            + db.getMetaData().getDatabaseProductVersion() + "): ok");
      }
    }
    System.exit(failures == 0 ? 0 : 1);
  }
}
