#include "common/error.h"

#include <gtest/gtest.h>

#include "bound_db.h"
#include "sqlite/statement.h"

namespace rowpack {
namespace {

TEST(ChainForm, RendersCausesByCount) {
  struct Case {
    Error error;
    std::string text;
  };
  const Case cases[] = {
      {Error("outer"), "outer"},
      {Error("inner").context("outer"), "outer\n\nCaused by:\n    inner"},
      {Error("no rows").context("getting dict").context("loading dictionary from int"),
       "loading dictionary from int\n\nCaused by:\n    0: getting dict\n    1: no rows"},
      // Continuation lines of a cause line up under its first line.
      {Error("two\nlines").context("outer"), "outer\n\nCaused by:\n    two\n    lines"},
      {Error("c").context("b\nb2").context("a"), "a\n\nCaused by:\n    0: b\n       b2\n    1: c"},
      // The outermost message is not indented, even when it spans lines.
      {Error("x").context("first\nsecond"), "first\nsecond\n\nCaused by:\n    x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.chain_text(), c.text);
}

TEST(ChainForm, NumbersFieldsFiveWideFromTen) {
  Error e("c10");
  for (int i = 9; i >= 0; --i) e = std::move(e).context("c" + std::to_string(i));
  e = std::move(e).context("top");
  std::string text = e.chain_text();
  EXPECT_NE(text.find("\n    9: c9\n   10: c10"), std::string::npos) << text;
}

// The kind decides how a failure is reported and whether it is retried; it
// comes from the innermost failure and survives every context.
TEST(ErrorKind, FromTheInnermostFailureThroughEveryContext) {
  struct Case {
    Error error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {Error("plain").context("outer"), ErrorKind::kFailed},
      {Error::too_big("big").context("outer"), ErrorKind::kTooBig},
      {Error::out_of_memory("no memory").context("outer"), ErrorKind::kOutOfMemory},
      {Error::unwinding_panic().with_sqlite_code(SQLITE_INTERNAL), ErrorKind::kPanic},
      {Error("x").with_sqlite_code(SQLITE_BUSY).context("a").context("b"), ErrorKind::kBusy},
      {Error("x").with_sqlite_code(SQLITE_BUSY_SNAPSHOT), ErrorKind::kBusy},
      {Error("x").with_sqlite_code(SQLITE_NOMEM), ErrorKind::kOutOfMemory},
      {Error("x").with_sqlite_code(SQLITE_IOERR_NOMEM), ErrorKind::kFailed},
      {Error("x").with_sqlite_code(SQLITE_LOCKED), ErrorKind::kFailed},
      {Error("x").with_sqlite_code(SQLITE_TOOBIG), ErrorKind::kFailed},
      {Error("x").with_sqlite_code(SQLITE_CONSTRAINT_CHECK), ErrorKind::kFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.error.chain_text();
  }
}

// Maintenance tells a refused statement from a connection in trouble by the
// code; every layer's context must leave it in place.
TEST(SqliteCode, KeptFromTheAccessLayerThroughEveryContext) {
  rowpack_test::BoundDb db;
  EXPECT_FALSE(Error("plain").context("outer").sqlite_code().has_value());
  EXPECT_FALSE(Error::too_big("big").sqlite_code().has_value());

  EXPECT_EQ(sqlite_code_error(SQLITE_BUSY).context("a").context("b").sqlite_code(), SQLITE_BUSY);
  EXPECT_EQ(sqlite_error(db.get(), SQLITE_IOERR_READ).caused_by("x").context("y").sqlite_code(),
            SQLITE_IOERR_READ);

  db.exec("create table t (x integer check (x > 0))");
  struct Case {
    const char* sql;
    int code;
  };
  const Case cases[] = {
      {"select * from missing", SQLITE_ERROR},  // a prepare failure with an offset
      {"insert into t values (0)", SQLITE_CONSTRAINT_CHECK},
      {"select 1; select 2", -1},  // the access layer's own refusal
  };
  for (const Case& c : cases) {
    auto run = [&]() -> Status {
      ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db.get(), c.sql));
      ROWPACK_ASSIGN_OR_RETURN(const int64_t changed, stmt.execute());
      (void)changed;
      return ok_status();
    };
    Status status = run();
    ASSERT_FALSE(status.ok()) << c.sql;
    const Error wrapped = std::move(status).error().context("while testing");
    EXPECT_EQ(wrapped.sqlite_code().value_or(-1), c.code) << c.sql << ": " << wrapped.chain_text();
  }
}

}  // namespace
}  // namespace rowpack
