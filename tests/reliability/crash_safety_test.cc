// SIGKILL at many points during zstd_enable_transparent, during long
// incremental maintenance, and while the rows of a group's earlier
// dictionary are compressed again with its current one, in rollback-journal
// and in WAL mode. After every
// kill the database is reopened and must pass integrity_check, its schema
// must be wholly the one before or wholly the one after enabling, and every
// value must read back byte for byte as it was written.
//
// A forked child opens a copy of a prepared database, loads the extension,
// tells the parent it is about to start, and runs the operation; the parent
// waits a random delay (seeded: ROWPACK_CRASH_SEED) within the operation's
// measured duration, kills it and checks. ROWPACK_KILL_POINTS sets the number
// of kills per case (default 60; ctest runs fewer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "reliability_support.h"

namespace rowpack_test {
namespace {

using Clock = std::chrono::steady_clock;

enum class Op { Enable, MaintainInOneCall, MaintainInManyCalls, Recompress };

struct Case {
  const char* name;
  Op op;
  bool wal;
  int threads = 1;  // maintenance's threads argument
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Small chunks and cheap training, so that one maintenance call writes
// hundreds of chunks and trains two dictionaries.
const std::string kConfig =
    R"({"table": "docs", "column": "body", "compression_level": 3, "dict_chooser": "kind",)"
    R"( "min_dict_size_bytes_for_training": 1000, "dict_size_ratio": 0.005,)"
    R"( "train_dict_samples_ratio": 20, "incremental_compression_step_bytes": 8000})";

struct Doc {
  int64_t id;
  Cell kind;
  Cell body;
};

// Groups a and b get dictionaries, [nodict] is compressed without one, and
// NULL-kind rows stay uncompressed; a few bodies are NULL or empty.
std::vector<Doc> make_docs(size_t count, size_t body_size) {
  std::mt19937_64 rng(99);
  std::vector<Doc> docs;
  for (size_t i = 0; i < count; ++i) {
    Doc d{static_cast<int64_t>(i + 1), {}, {}};
    const uint64_t pick = rng() % 20;
    int flavour = 0;
    // The first row's chooser value must be text for enabling to accept it.
    if (pick < 8 || i == 0) {
      d.kind = text_cell("a");
    } else if (pick < 15) {
      d.kind = text_cell("b");
      flavour = 1;
    } else if (pick < 18) {
      d.kind = text_cell("[nodict]");
      flavour = 2;
    }
    const uint64_t shape = rng() % 50;
    if (shape == 0) {
      d.body = null_cell();
    } else if (shape == 1) {
      d.body = text_cell("");
    } else {
      d.body = text_cell(record_text(rng, body_size / 2 + rng() % body_size, flavour));
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

// Everything in sqlite_master, texts included. Each enabling tags its view
// with random text, so the tag is replaced by "TAG" for comparing runs.
// Maintenance creates the table of groups' current dictionaries when it
// first keeps a record, and the record of its own dictionaries with the
// first one it saves (each whole or not at all): both are left out.
std::string schema_of(Conn& conn) {
  std::string error;
  std::string out;
  for (const auto& row :
       conn.rows("select type, name, tbl_name, coalesce(sql, '') from sqlite_master where "
                 "tbl_name not in ('_zstd_group_dicts', '_zstd_maintenance_dicts') order by "
                 "1, 2",
                 error)) {
    for (const Cell& c : row) out += c.bytes + "\x1f";
    out += "\n";
  }
  const std::string prefix = "rowpack-db:";
  for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at)) {
    out.replace(at, prefix.size() + 32, "TAG");
  }
  return error.empty() ? out : "error: " + error;
}

// The rows of _zstd_configs and _zstd_dicts, where they exist.
std::string own_rows_of(Conn& conn) {
  std::string error, out;
  for (const auto& row : conn.rows("select config from _zstd_configs order by id", error)) {
    out += row[0].bytes + "\n";
  }
  for (const auto& row :
       conn.rows("select id, coalesce(chooser_key, 'NULL'), length(dict) from _zstd_dicts "
                 "where id < 0 order by id",
                 error)) {
    out += row[0].bytes + ":" + row[1].bytes + ":" + row[2].bytes + "\n";
  }
  return out;
}

struct Outcome {
  int64_t checked = 0;
  int64_t lost = 0;
  std::string problem;  // empty when the database is as it must be
};

// Reads every row through the table's name (the plain table before
// enabling, the view after it) and compares it with the originals.
Outcome compare_values(Conn& conn, const std::vector<Doc>& docs) {
  Outcome out;
  std::string error;
  auto rows = conn.rows("select id, kind, body from docs order by id", error);
  if (!error.empty()) {
    out.problem = "reading docs: " + error;
    out.lost = static_cast<int64_t>(docs.size());
    return out;
  }
  std::map<int64_t, const std::vector<Cell>*> by_id;
  for (const auto& r : rows) by_id[std::stoll(r[0].bytes)] = &r;
  for (const Doc& d : docs) {
    ++out.checked;
    auto it = by_id.find(d.id);
    if (it == by_id.end() || !((*it->second)[1] == d.kind) || !((*it->second)[2] == d.body)) {
      if (out.problem.empty()) {
        out.problem = "row " + std::to_string(d.id) + " reads back as " +
                      (it == by_id.end() ? std::string("nothing") : describe((*it->second)[2])) +
                      ", written " + describe(d.body);
      }
      ++out.lost;
    }
  }
  if (rows.size() != docs.size() && out.problem.empty()) {
    out.problem = std::to_string(rows.size()) + " rows instead of " + std::to_string(docs.size());
  }
  return out;
}

struct ChildResult {
  bool started = false;
  bool finished = false;  // the operation completed before the kill
  bool killed = false;
  std::string error;   // what the child reported, if it failed
  double seconds = 0;  // from start to finish, as the child measured it
};

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// In the child: the operation, on a connection of its own.
[[noreturn]] void run_child(const Case& c, const std::string& path, int out) {
  int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull >= 0) ::dup2(devnull, 2);  // the extension's warnings
  Conn conn(path);
  if (!conn.ok()) {
    write_all(out, "E" + conn.open_error());
    ::_exit(2);
  }
  write_all(out, "S");
  const auto start = Clock::now();
  std::string error;
  switch (c.op) {
    case Op::Enable: {
      auto r = conn.one("select zstd_enable_transparent(?1)", {text_cell(kConfig)}, error);
      if (!r || r->bytes != "Done!") {
        write_all(out, "Eenable: " + error);
        ::_exit(3);
      }
      break;
    }
    case Op::MaintainInOneCall: {
      auto r = conn.one("select zstd_incremental_maintenance(null, 1, ?1)", {int_cell(c.threads)},
                        error);
      if (!r || r->bytes != "0") {
        write_all(out, "Emaintenance: " + error);
        ::_exit(3);
      }
      break;
    }
    case Op::Recompress: {
      auto r = conn.one("select zstd_recompress_old_rows(null, 1, 0.001, ?1)",
                        {int_cell(c.threads)}, error);
      if (!r || r->bytes != "0") {
        write_all(out, "Erecompress: " + error);
        ::_exit(3);
      }
      break;
    }
    case Op::MaintainInManyCalls:
      // Short time limits: every call does a few chunks. A call can report
      // work left when its time ran out at the last group, so the loop ends
      // on what is pending rather than on the result alone.
      for (;;) {
        auto r = conn.one("select zstd_incremental_maintenance(0.05, 1, ?1)", {int_cell(c.threads)},
                          error);
        if (!r) {
          write_all(out, "Emaintenance: " + error);
          ::_exit(3);
        }
        if (r->bytes == "0") break;
        auto pending = conn.one(
            "select count(*) from _docs_zstd where _body_dict is null and kind is not null "
            "and typeof(body) = 'text'",
            {}, error);
        if (pending && pending->bytes == "0") break;
      }
      break;
  }
  // Finished: says so, with its own duration (the parent may be asleep).
  write_all(out, "D" + std::to_string(std::chrono::duration<double>(Clock::now() - start).count()));
  ::_exit(0);
}

// Runs the operation on `path` in a child and kills it `delay` after it
// started; a negative delay lets it finish.
ChildResult run_and_kill(const Case& c, const std::string& path, double delay) {
  ChildResult result;
  int fds[2];
  if (::pipe(fds) != 0) {
    result.error = "pipe";
    return result;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    run_child(c, path, fds[1]);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    result.error = "fork";
    return result;
  }
  std::string got;
  char buf[512];
  // Wait for the start signal (or an early failure).
  pollfd p{fds[0], POLLIN, 0};
  if (::poll(&p, 1, 60000) > 0) {
    ssize_t n = ::read(fds[0], buf, 1);
    if (n == 1) got.push_back(buf[0]);
  }
  result.started = got == "S";
  if (result.started && delay >= 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    ::kill(pid, SIGKILL);
  }
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // "S", then "D{seconds}" or "E{message}" unless the kill came first; or
  // "E{message}" alone when the child could not even start.
  const size_t report = result.started ? 1 : 0;
  const char kind = got.size() > report ? got[report] : '\0';
  result.finished = kind == 'D';
  result.killed = kind == '\0' && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (result.finished) result.seconds = std::atof(got.c_str() + report + 1);
  if (kind == 'E') result.error = got.substr(report + 1);
  if (kind != 'D' && kind != 'E' && !result.killed) result.error = "child ended without a report";
  return result;
}

class CrashSafety : public ::testing::TestWithParam<Case> {
 protected:
  ScratchDir dir_;
};

TEST_P(CrashSafety, EveryKillLeavesAWholeSchemaAndEveryValue) {
  const Case& c = GetParam();
  const long kill_points = env_long("ROWPACK_KILL_POINTS", 60);
  const auto seed = static_cast<uint64_t>(env_long("ROWPACK_CRASH_SEED", 20240601));
  const bool enable = c.op == Op::Enable;
  // Enabling takes a few milliseconds whatever the size; a larger table
  // lengthens its index build. Maintenance is long through its chunks.
  const std::vector<Doc> docs = enable ? make_docs(10000, 300) : make_docs(2000, 400);

  const std::string tmpl = dir_.path("template.db");
  {
    Conn conn(tmpl);
    ASSERT_TRUE(conn.ok()) << conn.open_error();
    ASSERT_EQ(conn.try_exec(c.wal ? "pragma journal_mode=wal" : "pragma journal_mode=delete"), "");
    ASSERT_EQ(
        conn.try_exec("create table docs(id integer primary key, kind text, body text); begin"),
        "");
    std::string error;
    for (const Doc& d : docs) {
      conn.column("insert into docs values (?1, ?2, ?3)", {int_cell(d.id), d.kind, d.body}, error);
      ASSERT_EQ(error, "");
    }
    ASSERT_EQ(conn.try_exec("commit"), "");
    if (!enable) {
      auto r = conn.one("select zstd_enable_transparent(?1)", {text_cell(kConfig)}, error);
      ASSERT_TRUE(r && r->bytes == "Done!") << error;
    }
    if (c.op == Op::Recompress) {
      // Group b's rows compressed with a dictionary made from group a's,
      // then one made from its own the group's current one: every chunk of
      // its rows pays.
      ASSERT_TRUE(
          conn.one("select zstd_train_dict_and_save(body, 4000, 1000, 'b') from docs "
                   "where kind = 'a'",
                   {}, error))
          << error;
      auto r = conn.one("select zstd_incremental_maintenance(null, 1)", {}, error);
      ASSERT_TRUE(r && r->bytes == "0") << error;
      auto id = conn.one(
          "select zstd_train_dict_and_save(body, 4000, 1000, null) from docs where kind = 'b'", {},
          error);
      ASSERT_TRUE(id) << error;
      ASSERT_EQ(conn.try_exec("insert or replace into _zstd_group_dicts(chooser_key, dict_id) "
                              "values ('b', " +
                              id->bytes + ")"),
                "");
    }
  }
  std::string schema_before, rows_before;
  {
    Conn conn(tmpl);
    schema_before = schema_of(conn);
    rows_before = own_rows_of(conn);
    std::string error;
    auto mode = conn.one("pragma journal_mode", {}, error);
    ASSERT_TRUE(mode);
    ASSERT_EQ(mode->bytes, c.wal ? "wal" : "delete");
  }

  // One undisturbed run: its duration bounds the delays, its end state is
  // "after".
  const std::string work = dir_.path("work.db");
  copy_database(tmpl, work);
  ChildResult full = run_and_kill(c, work, -1);
  ASSERT_TRUE(full.finished) << full.error;
  std::string schema_after, rows_after;
  int64_t moved_by_full_run = 0;
  {
    Conn conn(work);
    schema_after = schema_of(conn);
    rows_after = own_rows_of(conn);
    Outcome o = compare_values(conn, docs);
    ASSERT_EQ(o.problem, "");
    if (!enable) {
      std::string error;
      auto pending = conn.one(
          "select count(*) from _docs_zstd where _body_dict is null and kind is not null "
          "and typeof(body) = 'text'",
          {}, error);
      ASSERT_TRUE(pending && pending->bytes == "0") << error;
    }
    if (c.op == Op::Recompress) {
      std::string error;
      auto moved = conn.one(
          "select count(*) from _docs_zstd where _body_dict = (select dict_id from "
          "_zstd_group_dicts where chooser_key = 'b')",
          {}, error);
      ASSERT_TRUE(moved) << error;
      moved_by_full_run = std::stoll(moved->bytes);
      ASSERT_GT(moved_by_full_run, 500) << "the run compressed few rows again";
    }
  }
  if (enable) ASSERT_NE(schema_before, schema_after);
  // Delays spread over the whole run; a run that finishes first (the
  // machine was busier during the measurement) narrows the spread to it.
  double span = full.seconds * 1.15;

  std::mt19937_64 rng(seed);
  long killed = 0, finished = 0, attempts = 0, resumed = 0;
  long at_before = 0, at_after = 0, partly_compressed = 0, partly_recompressed = 0;
  int64_t checked = 0, lost = 0;
  while (killed < kill_points && attempts < 4 * kill_points + 20) {
    ++attempts;
    copy_database(tmpl, work);
    const double delay = std::uniform_real_distribution<double>(0.0, span)(rng);
    ChildResult r = run_and_kill(c, work, delay);
    ASSERT_TRUE(r.error.empty()) << r.error;
    if (r.finished) {
      ++finished;
      span = std::min(span, r.seconds * 1.15);
    } else {
      ASSERT_TRUE(r.killed) << "child neither finished nor was killed";
      ++killed;
    }
    SCOPED_TRACE("attempt " + std::to_string(attempts) + ", delay " + std::to_string(delay) + " s");

    Conn conn(work, /*load_extension=*/false);
    ASSERT_TRUE(conn.ok()) << conn.open_error();
    std::string error;
    auto integrity = conn.one("pragma integrity_check", {}, error);
    ASSERT_TRUE(integrity) << error;
    ASSERT_EQ(integrity->bytes, "ok");
    ASSERT_EQ(conn.load(), "");

    const std::string schema = schema_of(conn);
    if (enable) {
      const std::string own = own_rows_of(conn);
      if (schema == schema_before && own == rows_before) {
        ++at_before;
      } else if (schema == schema_after && own == rows_after) {
        ++at_after;
      } else {
        FAIL() << "schema is neither the one before nor the one after enabling:\n" << schema;
      }
    } else {
      ASSERT_EQ(schema, schema_before) << "maintenance changed the schema";
      // A compressed value must name a dictionary that survived the kill.
      auto orphans = conn.one(
          "select count(*) from _docs_zstd where _body_dict is not null and _body_dict <> -1 "
          "and _body_dict not in (select id from _zstd_dicts)",
          {}, error);
      ASSERT_TRUE(orphans) << error;
      ASSERT_EQ(orphans->bytes, "0");
      auto done =
          conn.one("select count(*) from _docs_zstd where _body_dict is not null", {}, error);
      ASSERT_TRUE(done) << error;
      if (r.killed && done->bytes != "0") ++partly_compressed;
      if (c.op == Op::Recompress && r.killed) {
        auto moved = conn.one(
            "select count(*) from _docs_zstd where _body_dict = (select dict_id from "
            "_zstd_group_dicts where chooser_key = 'b')",
            {}, error);
        ASSERT_TRUE(moved) << error;
        const int64_t n = std::stoll(moved->bytes);
        if (n > 0 && n < moved_by_full_run) ++partly_recompressed;
      }
    }
    Outcome o = compare_values(conn, docs);
    checked += o.checked;
    lost += o.lost;
    ASSERT_EQ(o.problem, "");

    // Now and then, maintenance must carry on from where the kill left it.
    if (!enable && attempts % 4 == 0) {
      auto rc = conn.one(c.op == Op::Recompress ? "select zstd_recompress_old_rows(null, 1, 0.001)"
                                                : "select zstd_incremental_maintenance(null, 1)",
                         {}, error);
      ASSERT_TRUE(rc && rc->bytes == "0") << error;
      auto pending = conn.one(
          "select count(*) from _docs_zstd where _body_dict is null and kind is not null "
          "and typeof(body) = 'text'",
          {}, error);
      ASSERT_TRUE(pending && pending->bytes == "0") << error;
      Outcome again = compare_values(conn, docs);
      checked += again.checked;
      lost += again.lost;
      ASSERT_EQ(again.problem, "");
      ++resumed;
    }
  }
  EXPECT_GE(killed, kill_points) << "too many runs finished before their kill";
  if (c.op == Op::Recompress) {
    EXPECT_GT(partly_recompressed, 0) << "no kill landed in the middle of the work";
  }
  EXPECT_EQ(lost, 0);
  std::printf(
      "crash-safety %s: %ld kill points survived (%ld runs finished first), seed %llu, "
      "run %.3f s; %s; %lld values checked, %lld lost\n",
      c.name, killed, finished, static_cast<unsigned long long>(seed), full.seconds,
      enable ? ("state before " + std::to_string(at_before) + ", after " + std::to_string(at_after))
                   .c_str()
             : ("partly compressed at kill " + std::to_string(partly_compressed) +
                ", resumed to the end " + std::to_string(resumed))
                   .c_str(),
      static_cast<long long>(checked), static_cast<long long>(lost));
}

INSTANTIATE_TEST_SUITE_P(
    Kills, CrashSafety,
    ::testing::Values(
        Case{"enable_rollback_journal", Op::Enable, false}, Case{"enable_wal", Op::Enable, true},
        Case{"maintenance_one_call_rollback_journal", Op::MaintainInOneCall, false},
        Case{"maintenance_one_call_wal", Op::MaintainInOneCall, true},
        Case{"maintenance_many_calls_rollback_journal", Op::MaintainInManyCalls, false},
        Case{"maintenance_many_calls_wal", Op::MaintainInManyCalls, true},
        // Compression on helper threads, killed in the same way.
        Case{"maintenance_one_call_threads_wal", Op::MaintainInOneCall, true, 3},
        Case{"maintenance_many_calls_threads_rollback_journal", Op::MaintainInManyCalls, false, 3},
        Case{"recompress_rollback_journal", Op::Recompress, false},
        Case{"recompress_wal", Op::Recompress, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rowpack_test
