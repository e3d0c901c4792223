// A host connection whose failures fail the current test, with small helpers
// to run SQL and read results. Tests that run in other threads or in forked
// children use HostConnection itself, which reports failures as values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/host_connection.h"

namespace rowpack_test {

class Db : public HostConnection {
 public:
  // Opens `path` (default: a private in-memory database) and loads the
  // extension unless `load` is false.
  explicit Db(const std::string& path = ":memory:", bool load = true);
  Db(const std::string& path, const Options& options);

  // Runs a batch; a failure fails the current test.
  void exec(const std::string& sql);
  // All rows of one statement; a failure fails the current test.
  std::vector<Row> rows(const std::string& sql, const std::vector<Param>& params = {});
  // The first column of the first row (NULL when there is no row).
  SqlValue value(const std::string& sql, const std::vector<Param>& params = {});
  std::string text(const std::string& sql, const std::vector<Param>& params = {});
  int64_t integer(const std::string& sql, const std::vector<Param>& params = {});
  // Runs a statement that must fail; returns its code and message.
  SqlError error(const std::string& sql, const std::vector<Param>& params = {});
};

}  // namespace rowpack_test
