// gtest assertions for Result and Status: on failure they print the whole
// error chain, as SQLite would show it, instead of just "false".
//
//   ASSERT_OK(load_configs(db.get()));
//   EXPECT_OK(status) << "while enabling " << table;
#pragma once

#include <gtest/gtest.h>

#include "common/error.h"

namespace rowpack_test {

template <typename T>
::testing::AssertionResult result_is_ok(const char* expression, const rowpack::Result<T>& result) {
  if (result.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " failed:\n" << result.error().chain_text();
}

}  // namespace rowpack_test

#define ASSERT_OK(expression) ASSERT_PRED_FORMAT1(::rowpack_test::result_is_ok, expression)
#define EXPECT_OK(expression) EXPECT_PRED_FORMAT1(::rowpack_test::result_is_ok, expression)
