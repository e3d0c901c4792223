#!/usr/bin/env bash
# Runs one language's client (NAME_client.* or NAME/) against the project's
# SQLite: Debian's bindings link libsqlite3.so.0, which LD_LIBRARY_PATH points
# at ROWPACK_HOST_SQLITE's. Each client loads ROWPACK_EXTENSION and runs
# scenario.tsv. A missing runtime or binding skips (exit 77).
#
#   run.sh go|java|java_bundled|perl|php|php_pdo|ruby|activerecord|tcl
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
name=$1

skip() {
  echo "skipped: $*"
  exit 77
}
need() { command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed${2:+ ($2)}"; }
# Whether a binding is installed is asked of it on the system's SQLite: one
# that fails to load on the project's is a failure, never a skip.
installed() { env LD_LIBRARY_PATH="$system_library_path" "$@" >/dev/null 2>&1; }

system_library_path=${LD_LIBRARY_PATH:-}
export LD_LIBRARY_PATH="$ROWPACK_HOST_SQLITE/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export ROWPACK_SCENARIO="$here/scenario.tsv"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export ROWPACK_TEST_DB="$tmp/docs.db"

case $name in
  go)
    need go golang-go
    # The driver's libsqlite3 tag links the SQLite that cgo is pointed at
    # instead of compiling its own copy.
    export CGO_ENABLED=1 CGO_CFLAGS="-I$ROWPACK_HOST_SQLITE/include" \
      CGO_LDFLAGS="-L$ROWPACK_HOST_SQLITE/lib"
    cd "$here/go"
    go build -tags libsqlite3 -o "$tmp/client" .
    "$tmp/client"
    ;;
  java)
    need java default-jre-headless
    jar=/usr/share/java/sqlite-jdbc.jar
    [[ -f $jar ]] || skip "the JDBC driver is not installed (libxerial-sqlite-jdbc-java)"
    java -cp "$jar" "$here/JavaClient.java"
    ;;
  java_bundled)
    # The driver as Java projects depend on it: its own SQLite inside the jar.
    need java default-jre-headless
    need mvn maven
    version=3.50.3.0
    sha256=a3f53a2aa15ae9425a9e793bbe9c8e5288febeb4b65ef5c1a4e80d4c2045cf08
    repo="$here/../../../.deps/maven"
    jar="$repo/org/xerial/sqlite-jdbc/$version/sqlite-jdbc-$version.jar"
    if [[ ! -f $jar ]]; then
      mvn -q -B -Dmaven.repo.local="$repo" dependency:get \
        -Dartifact="org.xerial:sqlite-jdbc:$version" -Dtransitive=false >&2
    fi
    if [[ $(sha256sum "$jar" | cut -d' ' -f1) != "$sha256" ]]; then
      echo "$jar does not have the sha256 $sha256; refusing to run it" >&2
      rm -f "$jar"
      exit 1
    fi
    java -cp "$jar" "$here/JavaClient.java" 2> >(grep -v '^SLF4J' >&2)
    ;;
  perl)
    need perl
    installed perl -MDBD::SQLite -e 1 || skip "DBD::SQLite is not installed (libdbd-sqlite3-perl)"
    perl "$here/perl_client.pl"
    ;;
  php | php_pdo)
    need php php-cli
    installed php -r 'exit(class_exists("SQLite3") && class_exists("PDO") && in_array("sqlite", PDO::getAvailableDrivers()) ? 0 : 1);' ||
      skip "PHP's SQLite modules are not installed (php-sqlite3)"
    if [[ $name == php ]]; then
      # The SQLite3 class loads extensions from this directory only.
      php -d sqlite3.extension_dir="$(dirname "$ROWPACK_EXTENSION")" "$here/php_client.php"
    else
      # PDO loads no extension before PHP 8.4: the preloaded library makes
      # every connection that the process opens load rowpack.
      LD_PRELOAD="$(dirname "$ROWPACK_EXTENSION")/librowpack_autoload.so" php "$here/php_pdo_client.php"
    fi
    ;;
  ruby)
    need ruby
    installed ruby -e 'require "sqlite3"' || skip "Ruby's sqlite3 is not installed (ruby-sqlite3)"
    ruby "$here/ruby_client.rb"
    ;;
  activerecord)
    need ruby
    installed ruby -e 'require "sqlite3"; require "active_record"' ||
      skip "ActiveRecord is not installed (ruby-activerecord, ruby-sqlite3)"
    ruby "$here/activerecord_client.rb"
    ;;
  tcl)
    need tclsh tcl
    installed tclsh <(echo 'package require sqlite3') ||
      skip "Tcl's sqlite3 package is not installed (libsqlite3-tcl)"
    tclsh "$here/tcl_client.tcl"
    ;;
  *)
    echo "unknown language: $name" >&2
    exit 2
    ;;
esac
