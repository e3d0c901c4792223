// The numeric argument accessors of Call and the aggregate adapter, driven
// through functions registered on a real host connection.
#include "sqlite/call.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bound_db.h"
#include "sqlite/aggregate_adapter.h"

namespace rowpack {
namespace {

using rowpack_test::BoundDb;

// What one statement gave: its error, or the first column of its first row.
struct Outcome {
  int code = SQLITE_OK;
  std::string message;
  int type = SQLITE_NULL;
  int64_t integer = 0;
  double real = 0;
  int live_at_first_row = -1;  // see aggregate tests
};

int g_live = 0;      // group states in existence
int g_finished = 0;  // finish calls

Outcome run(sqlite3* db, const std::string& sql) {
  Outcome out;
  sqlite3_stmt* stmt = nullptr;
  out.code = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  if (out.code == SQLITE_OK) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      out.live_at_first_row = g_live;
      out.type = sqlite3_column_type(stmt, 0);
      out.integer = sqlite3_column_int64(stmt, 0);
      out.real = sqlite3_column_double(stmt, 0);
      while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    }
    if (rc != SQLITE_DONE) {
      out.code = sqlite3_extended_errcode(db);
      out.message = sqlite3_errmsg(db);
    }
  } else {
    out.message = sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  return out;
}

void register_scalar(sqlite3* db, const char* name, int args,
                     void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
  ASSERT_EQ(sqlite3_create_function_v2(db, name, args, SQLITE_UTF8, nullptr, fn, nullptr, nullptr,
                                       nullptr),
            SQLITE_OK);
}

// probe(accessor, value): the named accessor applied to `value` (index 1).
Result<Value> probe(Call& call) {
  ROWPACK_ASSIGN_OR_RETURN(const std::string_view accessor, call.text(0));
  if (accessor == "int64") {
    ROWPACK_ASSIGN_OR_RETURN(const int64_t v, call.int64(1));
    return Value(v);
  }
  if (accessor == "real") {
    ROWPACK_ASSIGN_OR_RETURN(const double v, call.real(1));
    return Value(v);
  }
  ROWPACK_ASSIGN_OR_RETURN(const double v, call.number(1));
  return Value(v);
}

// fail(kind): an error of that kind, with a context over it as handlers add.
Result<Value> fail(Call& call) {
  ROWPACK_ASSIGN_OR_RETURN(const std::string_view kind, call.text(0));
  if (kind == "busy") {
    return Error("database is locked").with_sqlite_code(SQLITE_BUSY_SNAPSHOT).context("outer");
  }
  if (kind == "nomem") return Error("x").with_sqlite_code(SQLITE_NOMEM).context("outer");
  if (kind == "too big") return Error::too_big("big").context("outer");
  if (kind == "statement too big") {
    return Error("string or blob too big").with_sqlite_code(SQLITE_TOOBIG).context("outer");
  }
  if (kind == "panic") return Error::unwinding_panic();
  return Error("refused").with_sqlite_code(SQLITE_CONSTRAINT_CHECK).context("outer");
}

// Hosts act on the code a statement ends with (Python raises
// OperationalError for a busy one and retries nothing it calls an
// integrity error), so each kind must reach them as SQLite's own.
TEST(CallErrors, EachKindEndsTheStatementWithItsCode) {
  BoundDb db;
  register_scalar(db.get(), "fail", 1, scalar_adapter<fail>);
  struct Case {
    const char* kind;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"busy", SQLITE_BUSY_SNAPSHOT, "outer\n\nCaused by:\n    database is locked"},
      {"nomem", SQLITE_NOMEM, "out of memory"},
      {"too big", SQLITE_TOOBIG, "string or blob too big"},
      // SQLite's own refusal inside a handler keeps the handler's message.
      {"statement too big", SQLITE_CONSTRAINT_FUNCTION,
       "outer\n\nCaused by:\n    string or blob too big"},
      {"panic", SQLITE_CONSTRAINT_FUNCTION, "unwinding panic"},
      {"refused", SQLITE_CONSTRAINT_FUNCTION, "outer\n\nCaused by:\n    refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const Outcome got = run(db.get(), std::string("select fail('") + c.kind + "')");
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.message, c.message);
  }
}

TEST(CallAccessors, NumbersOfTheirOwnStorageClassOrTheArgumentTypeError) {
  BoundDb db;
  register_scalar(db.get(), "probe", 2, scalar_adapter<probe>);
  struct Case {
    const char* accessor;
    const char* argument;
    int type;  // of the result; SQLITE_NULL for an error
    int64_t integer;
    double real;
    const char* message;
  };
  const Case cases[] = {
      {"int64", "9223372036854775807", SQLITE_INTEGER, std::numeric_limits<int64_t>::max(), 0, ""},
      {"int64", "-9223372036854775808", SQLITE_INTEGER, std::numeric_limits<int64_t>::min(), 0, ""},
      {"int64", "1.0", SQLITE_NULL, 0, 0, "Invalid function parameter type Real at index 1"},
      {"int64", "'5'", SQLITE_NULL, 0, 0, "Invalid function parameter type Text at index 1"},
      {"int64", "null", SQLITE_NULL, 0, 0, "Invalid function parameter type Null at index 1"},
      {"real", "-2.5", SQLITE_FLOAT, 0, -2.5, ""},
      {"real", "3", SQLITE_NULL, 0, 0, "Invalid function parameter type Integer at index 1"},
      {"real", "x'00'", SQLITE_NULL, 0, 0, "Invalid function parameter type Blob at index 1"},
      {"number", "2.5", SQLITE_FLOAT, 0, 2.5, ""},
      // An integer becomes the nearest double.
      {"number", "9007199254740993", SQLITE_FLOAT, 0, 9007199254740992.0, ""},
      {"number", "'1'", SQLITE_NULL, 0, 0, "Invalid function parameter type Text at index 1"},
      {"number", "null", SQLITE_NULL, 0, 0, "Invalid function parameter type Null at index 1"},
  };
  for (const Case& c : cases) {
    const std::string sql = std::string("select probe('") + c.accessor + "', " + c.argument + ")";
    SCOPED_TRACE(sql);
    const Outcome got = run(db.get(), sql);
    if (c.type == SQLITE_NULL) {
      EXPECT_EQ(got.code, SQLITE_CONSTRAINT_FUNCTION);
      EXPECT_EQ(got.message, c.message);
      continue;
    }
    ASSERT_EQ(got.code, SQLITE_OK) << got.message;
    EXPECT_EQ(got.type, c.type);
    if (c.type == SQLITE_INTEGER) EXPECT_EQ(got.integer, c.integer);
    if (c.type == SQLITE_FLOAT) EXPECT_EQ(got.real, c.real);
  }
}

// tally(v): the sum of a group's integers. Scripted failures: a non-integer
// on the first row fails the start, -1 fails a step, -2 throws from it; a
// sum of 13 fails the finish, 14 throws from it.
struct Tally {
  Tally() { ++g_live; }
  ~Tally() { --g_live; }
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;
  int64_t sum = 0;
};

struct TallyAggregate {
  using State = Tally;
  static Result<std::unique_ptr<Tally>> start(const Call& call) {
    ROWPACK_RETURN_IF_ERROR(call.int64(0));
    return std::make_unique<Tally>();
  }
  static Status step(Tally& tally, const Call& call) {
    ROWPACK_ASSIGN_OR_RETURN(const int64_t v, call.int64(0));
    if (v == -1) return Error("step refused");
    if (v == -2) throw std::runtime_error("step threw");
    tally.sum += v;
    return ok_status();
  }
  static Result<Value> finish(sqlite3*, Tally& tally) {
    ++g_finished;
    if (tally.sum == 13) return Error("finish refused");
    if (tally.sum == 14) throw std::runtime_error("finish threw");
    return Value(tally.sum);
  }
  static Error no_rows() { return Error("no rows"); }
};

TEST(AggregateAdapter, StateLivesFromTheFirstRowUntilFinalOrFailure) {
  BoundDb db;
  const AggregateCallbacks callbacks = aggregate_callbacks<TallyAggregate>;
  ASSERT_EQ(sqlite3_create_function_v2(db.get(), "tally", 1, SQLITE_UTF8, nullptr, nullptr,
                                       callbacks.step, callbacks.final, nullptr),
            SQLITE_OK);
  db.exec(
      "create table t (grp, v);"
      "insert into t values ('ok', 1), ('ok', 2), ('ok', 3),"
      "  ('refused', 1), ('refused', 2), ('refused', -1), ('refused', 3),"
      "  ('threw', 1), ('threw', -2), ('threw', 3),"
      "  ('finish refused', 6), ('finish refused', 7), ('finish threw', 7), ('finish threw', 7),"
      "  ('text first', 'x'), ('text first', 1);");
  struct Case {
    std::string sql;
    int64_t sum;          // when it succeeds
    const char* message;  // "" when it succeeds
    int finished;         // finish calls
  };
  const Case cases[] = {
      {"select tally(v) from t where grp = 'ok'", 6, "", 1},
      {"select tally(v) from t where grp = 'ok' group by grp", 6, "", 1},
      {"select tally(v) from t where 0", 0, "no rows", 0},
      // A step that fails or throws empties the slot: SQLite's final call
      // for the aborted group finds nothing to finish.
      {"select tally(v) from t where grp = 'refused'", 0, "step refused", 0},
      {"select tally(v) from t where grp = 'threw'", 0, "unwinding panic", 0},
      {"select tally(v) from t where grp = 'text first'", 0,
       "Invalid function parameter type Text at index 0", 0},
      {"select tally(v) from t where grp = 'finish refused'", 0, "finish refused", 1},
      {"select tally(v) from t where grp = 'finish threw'", 0, "unwinding panic", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    g_finished = 0;
    const Outcome got = run(db.get(), c.sql);
    EXPECT_EQ(g_live, 0);
    EXPECT_EQ(g_finished, c.finished);
    if (*c.message != '\0') {
      EXPECT_EQ(got.code, SQLITE_CONSTRAINT_FUNCTION);
      EXPECT_EQ(got.message, c.message);
      continue;
    }
    ASSERT_EQ(got.code, SQLITE_OK) << got.message;
    EXPECT_EQ(got.integer, c.sum);
    // Released by the final call itself, not later with the statement.
    EXPECT_EQ(got.live_at_first_row, 0);
  }

  // Another expression aborts the statement while the group holds state.
  const Outcome aborted = run(db.get(),
                              "select tally(case when v = 3 then abs(-9223372036854775807 - 1) "
                              "else v end) from t where grp = 'ok'");
  EXPECT_EQ(aborted.message, "integer overflow");
  EXPECT_EQ(g_live, 0);
}

}  // namespace
}  // namespace rowpack
