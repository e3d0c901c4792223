#include "transparent/write_reports.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "log/logger.h"
#include "sqlite/changes_sink.h"
#include "transparent/schema_text.h"

namespace rowpack {

namespace {

constexpr const char* kClientDataName = "rowpack.write_reports";
constexpr unsigned kTraceEvents = SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE | SQLITE_TRACE_CLOSE;

// A statement whose trigger programs run, and what the view's triggers
// reported for it so far.
struct RunningStatement {
  sqlite3_stmt* stmt = nullptr;
  int64_t changes = 0;
  std::optional<int64_t> last_rowid;
  // The table the statement writes to, read from its text on the first
  // report; nothing when the text cannot tell.
  std::optional<std::optional<std::string>> target;
};

// The text of a trigger program's start event is "-- TRIGGER {name}", with
// one more "-- " for each statement nested inside another's step.
bool is_trigger_start(std::string_view text) {
  for (int nesting = 0; nesting < 2 && text.starts_with("-- "); ++nesting) text.remove_prefix(3);
  return text.starts_with("TRIGGER ");
}

}  // namespace

class WriteReports {
 public:
  explicit WriteReports(sqlite3* db) : db_(db) {}
  WriteReports(const WriteReports&) = delete;
  WriteReports& operator=(const WriteReports&) = delete;

  Status install_trace() {
    // Frames of statements that ran while the callback was not ours never
    // saw their end.
    running_.clear();
    const int rc = sqlite3_trace_v2(db_, kTraceEvents, on_trace, this);
    if (rc != SQLITE_OK) return sqlite_error(db_, rc);
    return ok_status();
  }

  bool enabled() const { return enabled_; }
  void set_enabled(bool on) {
    enabled_ = on;
    if (!on) sink_.release();
  }

  Status report(std::string_view view, int64_t changes, std::optional<int64_t> rowid,
                bool key_generated);

 private:
  static int on_trace(unsigned event, void* context, void* p, void* x) noexcept;
  void statement_started(sqlite3_stmt* stmt, std::string_view text);
  void statement_ended(sqlite3_stmt* stmt);
  // Whether the trace callback is still this one: a statement run to see.
  bool trace_is_ours();
  // The statement running the write through `view`, found among the
  // connection's busy statements; null when none or several could be.
  sqlite3_stmt* writing_statement(std::string_view view) const;

  sqlite3* db_;
  bool enabled_ = true;
  // Trigger programs started, and the count the last report saw: a report
  // that finds no new start ran without the trace callback.
  uint64_t trigger_starts_ = 0;
  uint64_t starts_reported_ = 0;
  // Statements whose triggers run, innermost last.
  std::vector<RunningStatement> running_;
  ChangesSink sink_;
  sqlite3_stmt* probe_ = nullptr;  // while trace_is_ours() runs it
  bool probe_seen_ = false;
};

int WriteReports::on_trace(unsigned event, void* context, void* p, void* x) noexcept {
  auto* reports = static_cast<WriteReports*>(context);
  try {
    switch (event) {
      case SQLITE_TRACE_STMT:
        reports->statement_started(static_cast<sqlite3_stmt*>(p), static_cast<const char*>(x));
        break;
      case SQLITE_TRACE_PROFILE: reports->statement_ended(static_cast<sqlite3_stmt*>(p)); break;
      case SQLITE_TRACE_CLOSE:
        // The connection closes only once it has no statement left.
        reports->sink_.release();
        break;
      default: break;
    }
  } catch (...) {
    // Nothing may cross into SQLite; a report lost to memory is a count the
    // plain view would not have given either.
  }
  return 0;
}

void WriteReports::statement_started(sqlite3_stmt* stmt, std::string_view text) {
  if (stmt == probe_) probe_seen_ = true;
  if (!is_trigger_start(text)) return;
  ++trigger_starts_;
  if (running_.empty() || running_.back().stmt != stmt)
    running_.push_back(RunningStatement{stmt, 0, std::nullopt, std::nullopt});
}

void WriteReports::statement_ended(sqlite3_stmt* stmt) {
  if (running_.empty()) return;
  int64_t changes = 0;
  std::optional<int64_t> last_rowid;
  // Its frames are on top, unless a statement started within it is still
  // open; frames of one statement are in the order of its writes.
  for (auto it = running_.end(); it != running_.begin();) {
    --it;
    if (it->stmt != stmt) continue;
    changes += it->changes;
    if (!last_rowid) last_rowid = it->last_rowid;
    it = running_.erase(it);
  }
  if (!enabled_) return;
  if (changes > 0) {
    Status reported = sink_.report(db_, changes);
    if (!reported.ok()) {
      ROWPACK_WARN(log::kTransparent, "could not report {} changed rows: {}", changes,
                   reported.error().chain_text());
    }
  }
  if (last_rowid) sqlite3_set_last_insert_rowid(db_, *last_rowid);
}

Status WriteReports::report(std::string_view view, int64_t changes, std::optional<int64_t> rowid,
                            bool key_generated) {
  if (trigger_starts_ == starts_reported_ || running_.empty()) {
    // No trigger program started since the last report. SQLite does not
    // announce the programs of a statement's first run after it prepared
    // the statement again (the schema changed) until the statement has
    // opened a table for writing; otherwise the callback is not ours.
    if (!trace_is_ours()) {
      running_.clear();
      return Error(fmt::format(
          "rowpack cannot report the id and row count of this write through {}: the "
          "connection's trace callback (sqlite3_trace_v2) is no longer rowpack's. Run \"select "
          "zstd_write_reports(1)\" to take it back, or \"select zstd_write_reports(0)\" to write "
          "with what a plain view reports (no id, no count)",
          view));
    }
    sqlite3_stmt* stmt = writing_statement(view);
    if (stmt == nullptr) {
      return Error(fmt::format(
          "rowpack cannot report the id and row count of this write through {}: it cannot tell "
          "which of the connection's running statements made it",
          view));
    }
    if (running_.empty() || running_.back().stmt != stmt) {
      running_.push_back(RunningStatement{stmt, 0, std::nullopt, std::nullopt});
    }
  }
  starts_reported_ = trigger_starts_;
  RunningStatement& statement = running_.back();
  if (!statement.target) {
    const char* sql = sqlite3_sql(statement.stmt);
    statement.target = sql == nullptr ? std::nullopt : dml_target(sql);
  }
  // A write that the statement's own target did not cause (a trigger of
  // another table writing through this view) is not the statement's to
  // report, as a plain table's trigger writes are not.
  if (*statement.target && !equal_ignoring_ascii_case(**statement.target, view)) {
    return ok_status();
  }
  if (key_generated && sqlite3_column_count(statement.stmt) > 0) {
    return Error(fmt::format(
        "rowpack: INSERT … RETURNING through {0} cannot return the id that SQLite generates for "
        "the new row (a view returns NULL for it): give the id in the INSERT, or insert without "
        "RETURNING and read last_insert_rowid()",
        view));
  }
  statement.changes += changes;
  if (rowid && changes > 0) statement.last_rowid = rowid;
  return ok_status();
}

bool WriteReports::trace_is_ours() {
  sqlite3_stmt* probe = nullptr;
  if (sqlite3_prepare_v2(db_, "select 1", -1, &probe, nullptr) != SQLITE_OK) {
    sqlite3_finalize(probe);
    return false;
  }
  probe_ = probe;
  probe_seen_ = false;
  (void)sqlite3_step(probe);
  sqlite3_finalize(probe);
  probe_ = nullptr;
  return probe_seen_;
}

sqlite3_stmt* WriteReports::writing_statement(std::string_view view) const {
  sqlite3_stmt* found = nullptr;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(db_, stmt)) {
    if (!sqlite3_stmt_busy(stmt) || sqlite3_stmt_readonly(stmt)) continue;
    const char* sql = sqlite3_sql(stmt);
    const std::optional<std::string> target = sql == nullptr ? std::nullopt : dml_target(sql);
    if (!target || !equal_ignoring_ascii_case(*target, view)) continue;
    if (found != nullptr) return nullptr;
    found = stmt;
  }
  return found;
}

Result<WriteReports*> start_write_reports(sqlite3* db) {
  auto* reports = static_cast<WriteReports*>(sqlite3_get_clientdata(db, kClientDataName));
  if (reports == nullptr) {
    ROWPACK_RETURN_IF_ERROR(register_changes_sink(db));
    auto fresh = std::make_unique<WriteReports>(db);
    reports = fresh.get();
    // SQLite owns it from here on, and frees it itself when it cannot keep it.
    const int rc = sqlite3_set_clientdata(db, kClientDataName, fresh.release(),
                                          [](void* p) { delete static_cast<WriteReports*>(p); });
    if (rc != SQLITE_OK) return sqlite_error(db, rc);
  }
  ROWPACK_RETURN_IF_ERROR(reports->install_trace());
  return reports;
}

namespace {
WriteReports& reports_of(const Call& call) {
  return *static_cast<WriteReports*>(sqlite3_user_data(call.context()));
}
}  // namespace

Result<Value> zstd_report_write(Call& call) {
  WriteReports& reports = reports_of(call);
  if (!reports.enabled()) return Value();
  ROWPACK_ASSIGN_OR_RETURN(const std::string_view view, call.text(0));
  ROWPACK_ASSIGN_OR_RETURN(const int64_t changes, call.int64(1));
  std::optional<int64_t> rowid;
  if (call.type(2) != SQLITE_NULL) {
    ROWPACK_ASSIGN_OR_RETURN(rowid, call.int64(2));
  }
  ROWPACK_ASSIGN_OR_RETURN(const bool key_generated, call.boolean(3));
  ROWPACK_RETURN_IF_ERROR(reports.report(view, changes, rowid, key_generated));
  return Value();
}

Result<Value> zstd_write_reports(Call& call) {
  WriteReports& reports = reports_of(call);
  ROWPACK_ASSIGN_OR_RETURN(const bool on, call.boolean(0));
  const bool was_on = reports.enabled();
  if (on) ROWPACK_RETURN_IF_ERROR(reports.install_trace());
  reports.set_enabled(on);
  return Value(int64_t{was_on ? 1 : 0});
}

}  // namespace rowpack
