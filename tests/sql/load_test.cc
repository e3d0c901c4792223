/*
 * Checks that the SQLite library loaded at run time matches the compiled-in header.
 */
#include "sqlite_fixture.h"

namespace rowpack_test {
namespace {

TEST(Load, RunningHostIsNewEnoughAndMatchesHeader) {
  // 3049001 is 3.49.1: major * 1000000 + minor * 1000 + patch.
  EXPECT_GE(sqlite3_libversion_number(), 3049001);
  EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
  // Equal version numbers can still come from different source check-ins.
  EXPECT_STREQ(sqlite3_sourceid(), SQLITE_SOURCE_ID);
}

}  // namespace
}  // namespace rowpack_test
