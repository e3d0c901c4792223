#include "schema/write_reports.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "log/logger.h"
#include "rules/schema_text.h"
#include "rules/view_trigger_sql.h"
#include "schema/introspection.h"
#include "sqlite/changes_sink.h"

namespace rowpack {

namespace {

constexpr const char* kClientDataName = "rowpack.write_reports";
constexpr unsigned kTraceEvents = SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE | SQLITE_TRACE_CLOSE;

// A statement that wrote through a view, and what the view's triggers
// reported for it so far.
struct RunningStatement {
  sqlite3_stmt* stmt = nullptr;
  int64_t changes = 0;
  std::optional<int64_t> last_rowid;
  // Writes through a view that began (the trigger's first step ran) and
  // have not reported yet: more than one while a trigger that one of them
  // fired writes through a view again, and left above 0 by a statement
  // that failed inside one of them.
  int open_writes = 0;
  bool sink_prepared = false;
};

// The table a statement writes to, read from its text; nothing when the
// text cannot tell. Applications run the same prepared statement again and
// again, so the last answer is kept, with the text it was read from.
class StatementTargets {
 public:
  const std::optional<DmlTarget>& of(sqlite3_stmt* stmt) {
    const char* sql = sqlite3_sql(stmt);
    const std::string_view text = sql == nullptr ? std::string_view() : sql;
    if (stmt != stmt_ || text != sql_) {
      stmt_ = stmt;
      sql_ = text;
      target_ = dml_target(text);
    }
    return target_;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  std::optional<DmlTarget> target_;
};

enum class StepKind { Other, WriteBegins, Report };

// SQLite announces each statement of a trigger program as "-- {text}", with
// one more "-- " when the statement runs inside another statement's step.
// Every statement of every trigger is announced, so only the beginning is
// looked at, compared by hand rather than through the C library.
StepKind step_kind(const char* text) {
  if (text == nullptr) return StepKind::Other;
  for (int nesting = 0; nesting < 2 && text[0] == '-' && text[1] == '-' && text[2] == ' ';
       ++nesting) {
    text += 3;
  }
  const auto begins_with = [text](std::string_view step) {
    return text[0] == step[0] && std::strncmp(text, step.data(), step.size()) == 0;
  };
  if (begins_with(kReportStepStart)) return StepKind::Report;
  if (begins_with(kWriteBeginsStep)) return StepKind::WriteBegins;
  return StepKind::Other;
}

// SQLite makes every change of an UPDATE or DELETE … RETURNING at its first
// step and hands the rows out afterwards. An application that resets it
// before the last row makes SQLite end the statement after this callback,
// writing its own count over the one reported here: the rest of the rows
// are read (and dropped, as the reset would) so that it ends now. False
// when ending it failed; the reset then returns that error.
bool run_to_end(sqlite3_stmt* stmt) {
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  return rc == SQLITE_DONE;
}

}  // namespace

class WriteReports {
 public:
  explicit WriteReports(sqlite3* db) : db_(db) {}
  WriteReports(const WriteReports&) = delete;
  WriteReports& operator=(const WriteReports&) = delete;

  Status install_trace() {
    // Statements that ran while the callback was not ours never ended here.
    running_.clear();
    announced_ = nullptr;
    const int rc = sqlite3_trace_v2(db_, kTraceEvents, on_trace, this);
    if (rc != SQLITE_OK) return sqlite_error(db_, rc);
    return ok_status();
  }

  // The sink's table is a schema change, which fails any statement of the
  // connection running meanwhile (an application function's write through
  // a view, inside another): it is made where none runs. Failing that, it is
  // made when a statement that wrote ends.
  void make_sink_table() {
    Status made = sink_.make_table(db_);
    if (!made.ok()) {
      ROWPACK_DEBUG(log::kTransparent, "the row count's table waits for the first write: {}",
                    made.error().chain_text());
    }
  }

  bool enabled() const { return enabled_; }
  void set_enabled(bool on) {
    enabled_ = on;
    if (!on) sink_.release();
  }

  Status report(std::string_view view, int64_t changes, std::optional<int64_t> rowid);
  // Before an update through `view` moves a row onto the key of another.
  Status check_key_move(std::string_view view);

 private:
  // The statement whose trigger is running the report, as announced.
  Result<sqlite3_stmt*> take_announced(std::string_view view);
  static int on_trace(unsigned event, void* context, void* p, void* x) noexcept;
  void write_begins(sqlite3_stmt* stmt);
  // Whether `stmt`, which failed, keeps what it wrote before (OR FAIL).
  bool failed_statement_keeps_rows(sqlite3_stmt* stmt) {
    const std::optional<DmlTarget>& target = targets_.of(stmt);
    return target && target->or_fail;
  }
  void statement_ended(sqlite3_stmt* stmt);
  // The reports kept for `stmt`, searched from the innermost; end() if none.
  std::vector<RunningStatement>::iterator running(sqlite3_stmt* stmt);

  sqlite3* db_;
  bool enabled_ = true;
  // The statement whose trigger announced its reporting statement as the
  // connection's last event: the report that runs next is that statement's.
  // A report that finds none ran without this trace callback.
  sqlite3_stmt* announced_ = nullptr;
  // The last announcement came without its text: memory ran out.
  bool announcement_lost_ = false;
  // Statements that reported writes and have not ended, innermost last.
  std::vector<RunningStatement> running_;
  StatementTargets targets_;
  ChangesSink sink_;
};

int WriteReports::on_trace(unsigned event, void* context, void* p, void* x) noexcept {
  auto* reports = static_cast<WriteReports*>(context);
  try {
    switch (event) {
      case SQLITE_TRACE_STMT: {
        const StepKind kind = step_kind(static_cast<const char*>(x));
        auto* stmt = static_cast<sqlite3_stmt*>(p);
        reports->announced_ = kind == StepKind::Report ? stmt : nullptr;
        // SQLite hands over no text only when it could not allocate one.
        reports->announcement_lost_ = x == nullptr;
        if (kind == StepKind::WriteBegins) reports->write_begins(stmt);
        break;
      }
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

std::vector<RunningStatement>::iterator WriteReports::running(sqlite3_stmt* stmt) {
  // Usually the last one; a statement that an open one started may end later.
  for (auto it = running_.end(); it != running_.begin();) {
    if ((--it)->stmt == stmt) return it;
  }
  return running_.end();
}

void WriteReports::write_begins(sqlite3_stmt* stmt) {
  if (!enabled_) return;
  auto it = running(stmt);
  if (it == running_.end())
    it = running_.insert(it, RunningStatement{.stmt = stmt, .last_rowid = std::nullopt});
  ++it->open_writes;
}

void WriteReports::statement_ended(sqlite3_stmt* stmt) {
  announced_ = nullptr;
  if (running_.empty()) return;
  const auto it = running(stmt);
  if (it == running_.end()) return;
  const RunningStatement ended = *it;
  // Erased first: ending the statement below announces its end again.
  running_.erase(it);
  if (!enabled_) return;
  if (sqlite3_stmt_busy(stmt) && !run_to_end(stmt)) return;
  // A statement that stopped inside a write through the view failed there,
  // and SQLite undid what it wrote (all of it, unless it was told OR FAIL):
  // it counts no rows, as a table's statement does. The last rowid is not
  // undone, on a table either.
  if (ended.open_writes > 0 && !failed_statement_keeps_rows(stmt)) {
    if (ended.last_rowid) sqlite3_set_last_insert_rowid(db_, *ended.last_rowid);
    return;
  }
  const int64_t last_rowid = ended.last_rowid ? *ended.last_rowid : sqlite3_last_insert_rowid(db_);
  if (ended.changes > 0) {
    // The sink's own statement needs no events: without the callback it
    // neither reads the clock nor calls back.
    // Put back on every path, a thrown bad_alloc included: without it every
    // later write through a view would fail for want of its announcement.
    struct TraceBack {
      WriteReports* reports;
      ~TraceBack() { sqlite3_trace_v2(reports->db_, kTraceEvents, on_trace, reports); }
    } const trace_back{this};
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    Status reported = sink_.report(db_, ended.changes, last_rowid);
    if (!reported.ok()) {
      ROWPACK_WARN(log::kTransparent, "could not report {} changed rows: {}", ended.changes,
                   reported.error().chain_text());
    }
  } else if (ended.last_rowid) {
    sqlite3_set_last_insert_rowid(db_, last_rowid);
  }
}

Result<sqlite3_stmt*> WriteReports::take_announced(std::string_view view) {
  sqlite3_stmt* const stmt = announced_;
  announced_ = nullptr;
  if (stmt == nullptr && announcement_lost_) {
    return Error("out of memory").with_sqlite_code(SQLITE_NOMEM);
  }
  if (stmt == nullptr) {
    return Error(fmt::format(
        "rowpack cannot report the id and row count of this write through {}: the connection's "
        "trace callback (sqlite3_trace_v2) is no longer rowpack's. Run \"select "
        "zstd_write_reports(1)\" to take it back, or \"select zstd_write_reports(0)\" to write "
        "with what a plain view reports (no id, no count)",
        view));
  }
  return stmt;
}

Status WriteReports::check_key_move(std::string_view view) {
  ROWPACK_ASSIGN_OR_RETURN(sqlite3_stmt* const stmt, take_announced(view));
  // The trigger finds each row by the key the statement began with; once
  // an earlier row has taken that key (and REPLACE removed its holder), a
  // later step would write one row's new values over another's.
  const std::optional<DmlTarget>& target = targets_.of(stmt);
  if (!target || !target->update_or_replace || !equal_ignoring_ascii_case(target->table, view)) {
    return ok_status();
  }
  return Error(fmt::format(
      "rowpack: UPDATE OR REPLACE through {} moves a row onto the primary key of another, which "
      "the view cannot do as a table does (it finds rows by their key); delete the other row "
      "first, or update without OR REPLACE",
      view));
}

Status WriteReports::report(std::string_view view, int64_t changes, std::optional<int64_t> rowid) {
  ROWPACK_ASSIGN_OR_RETURN(sqlite3_stmt* const stmt, take_announced(view));
  auto it = running(stmt);
  // A write that a trigger makes through a view while another write
  // through a view runs (the table's own trigger writing the table again)
  // is not the statement's to report, as a table's trigger writes are not.
  // Triggers of earlier versions announce no beginning, and count as
  // outermost.
  if (it != running_.end() && it->open_writes > 0 && it->open_writes-- > 1) return ok_status();
  // Nor is a write that the statement's own target did not cause (a
  // trigger of another table writing through this view).
  const std::optional<DmlTarget>& target = targets_.of(stmt);
  if (target && !equal_ignoring_ascii_case(target->table, view)) return ok_status();
  // An INSERT with RETURNING hands out its rows before it ends: the last
  // insert rowid is not yet set then, and a generated id comes back NULL.
  if (rowid && sqlite3_column_count(stmt) > 0) {
    return Error(fmt::format(
        "rowpack: INSERT … RETURNING through {} cannot report the new rows as a table would (a "
        "view returns NULL for a generated id, and last_insert_rowid() is set only when the "
        "statement ends): insert without RETURNING and read last_insert_rowid()",
        view));
  }
  if (it == running_.end())
    it = running_.insert(it, RunningStatement{.stmt = stmt, .last_rowid = std::nullopt});
  RunningStatement& statement = *it;
  if (!statement.sink_prepared) {
    // Whatever can fail in reporting fails here, where the write can still
    // fail with it, rather than when the statement ends.
    ROWPACK_RETURN_IF_ERROR(sink_.prepare(db_));
    statement.sink_prepared = true;
  }
  statement.changes += changes;
  if (rowid && changes > 0) statement.last_rowid = rowid;
  return ok_status();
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
  // Making a table reads the schema, which fixes the encoding of a database
  // not yet written: its "pragma encoding" must still take effect. A database
  // that exists has compressed tables to write through, or gets them by
  // enabling, which makes the table then.
  if (main_database_exists(db)) reports->make_sink_table();
  return reports;
}

void make_write_report_table(sqlite3* db) {
  auto* reports = static_cast<WriteReports*>(sqlite3_get_clientdata(db, kClientDataName));
  if (reports != nullptr) reports->make_sink_table();
}

namespace {
// zstd_report_write(view, what): what 1 after an insert, 0 after an update
// or delete, 2 before an update that may move a row onto another's key.
constexpr int kViewArgument = 0;
constexpr int kWhatArgument = 1;

WriteReports& reports_of(const Call& call) {
  return *static_cast<WriteReports*>(sqlite3_user_data(call.context()));
}
}  // namespace

Result<Value> zstd_report_write(Call& call) {
  WriteReports& reports = reports_of(call);
  if (!reports.enabled()) return Value();
  // The name comes from the trigger's own text; compared byte for byte, it
  // needs no UTF-8 check on every row written.
  const std::string_view view = as_chars(call.bytes(kViewArgument));
  ROWPACK_ASSIGN_OR_RETURN(const int64_t what, call.int64(kWhatArgument));
  // 2: asked before an update moves a row onto a key another row holds.
  if (what == 2) {
    ROWPACK_RETURN_IF_ERROR(reports.check_key_move(view));
    return Value();
  }
  const bool inserted = what == 1;
  // Inside the trigger program, right after its write: what changes() and
  // last_insert_rowid() say there.
  sqlite3* db = call.db();
  const int64_t changes = sqlite3_changes64(db);
  std::optional<int64_t> rowid;
  if (inserted) rowid = sqlite3_last_insert_rowid(db);
  ROWPACK_RETURN_IF_ERROR(reports.report(view, changes, rowid));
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
