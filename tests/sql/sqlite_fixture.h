// The fixture of the SQL tests: a host connection with the extension loaded
// (Db, from tests/support/), and the steps their tests of transparent
// compression share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../stderr_capture.h"
#include "support/db.h"
#include "support/text.h"

namespace rowpack_test {

// `sql` with every "{t}" replaced by `table`, so that one template makes a
// plain table and its enabled twin.
std::string on(std::string sql, const std::string& table);

// The JSON configuration that enables `column` of `table` at level 3, with
// `extra` members (already JSON) appended.
std::string config(const std::string& table, const std::string& column,
                   const std::string& chooser = "'a'", const std::string& extra = "");

// zstd_enable_transparent with `json`, which must succeed.
void enable_ok(Db& db, const std::string& json);

// One maintenance run without a time limit, which must finish all work.
void maintain_ok(Db& db);

}  // namespace rowpack_test
