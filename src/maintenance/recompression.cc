// Rows compressed with a group's earlier dictionary, compressed again with
// its current one. Opt-in: it rewrites rows that are already compressed,
// which costs a write of each, and pays only where the current dictionary
// stores them clearly smaller. An earlier dictionary's rows are taken
// newest first: the newest are the ones written after the data drifted
// away from it, the oldest the ones it was made for. Each chunk measures
// its own gain, in blocks of 256 rows, and only the blocks before the first
// one that does not pay are written (each row only if it gets smaller):
// that block ends the work on that
// dictionary, and the rows written no longer name it, so the next call
// starts where this one stopped without keeping any state. A call first
// compresses only the newest block, so that a dictionary whose rows do not
// pay costs little in every call.
//
// Paced and time-limited like the pending rows, and, like them, each chunk
// is a savepoint of its own that writes a row only if it still names the
// dictionary it was read with, so a crash or a failure leaves every row
// either as it was or wholly rewritten.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "dictionaries/dict_table.h"
#include "dictionaries/group_dicts.h"
#include "maintenance/maintenance_run.h"
#include "sqlite/statement.h"

namespace rowpack::maintenance {

namespace {

// Rows judged together: enough that one odd row does not end the work, few
// enough that the rows left behind where the data changed are a small
// share. A call first judges the newest block alone.
constexpr size_t kGainBlockRows = 256;

}  // namespace

Result<std::vector<EarlierDict>> Run::earlier_dicts(const TransparentCompressConfig& config,
                                                    const Names& names) {
  std::vector<EarlierDict> earlier;
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<GroupDict> groups, read_group_dicts(db_));
  if (groups.empty()) return earlier;
  std::map<std::string, int32_t, std::less<>> current;
  for (const GroupDict& g : groups) {
    ROWPACK_ASSIGN_OR_RETURN(const std::optional<int32_t> id, current_dict_id(db_, g.key));
    if (id) current.emplace(g.key, *id);
  }
  // Along the dictionary-id index: no value is read.
  ROWPACK_ASSIGN_OR_RETURN(
      Statement ids,
      Statement::prepare(db_, fmt::format("select distinct {1} from {0} where {1} > 0",
                                          names.backing, names.dictcol)));
  std::vector<int32_t> used;
  for (;;) {
    ROWPACK_ASSIGN_OR_RETURN(const bool row, ids.step());
    if (!row) break;
    ROWPACK_ASSIGN_OR_RETURN(const int32_t id, ids.column_int32(0));
    used.push_back(id);
  }
  for (const int32_t id : used) {
    // A dictionary serves one group; its rows say which.
    ROWPACK_ASSIGN_OR_RETURN(
        Statement key_of,
        Statement::prepare(db_,
                           fmt::format("select cast(({}) as text) from {} where {} = ? limit 1",
                                       config.dict_chooser, names.backing, names.dictcol)));
    ROWPACK_RETURN_IF_ERROR(key_of.bind_int64(1, id));
    ROWPACK_ASSIGN_OR_RETURN(const bool row, key_of.step());
    if (!row || key_of.column_type(0) == SQLITE_NULL) continue;
    ROWPACK_ASSIGN_OR_RETURN(const std::string_view key, key_of.column_text(0));
    const auto found = current.find(key);
    if (found == current.end() || found->second == id) continue;
    earlier.push_back(EarlierDict{std::string(key), id, found->second});
  }
  return earlier;
}

Result<bool> Run::recompress_dict(const TransparentCompressConfig& config, const Names& names,
                                  const EarlierDict& dict, float min_gain) {
  ROWPACK_ASSIGN_OR_RETURN(SharedCDict prepared, encoder_dict(config, dict.current_id));
  std::vector<ActiveGroup> active{ActiveGroup{nullptr,
                                              dict.key,
                                              GroupDictionary{dict.current_id, false},
                                              0,
                                              std::move(prepared),
                                              0,
                                              {},
                                              false}};
  const std::string read = fmt::format(
      "select {3}, zstd_decompress_col({1}, 0, {2}, 1), cast(({4}) as text), length({1}) from {0} "
      "where {2} = :old and {3} <= :before order by {3} desc limit :chunksize",
      names.backing, names.col, names.dictcol, names.rowid, config.dict_chooser);
  const std::string write =
      fmt::format("update {0} set {1} = :value, {2} = :new where {3} = :rowid and {2} = :old",
                  names.backing, names.col, names.dictcol, names.rowid);
  TransparentCompressConfig judged = config;
  judged.recompress_min_gain = min_gain;
  // The first chunk is the newest block alone; the rows it read size the
  // chunks after it.
  int64_t chunk_rows = static_cast<int64_t>(kGainBlockRows);
  bool first = true;
  std::optional<double> refused_gain;  // of the block that ended the work
  int64_t before = std::numeric_limits<int64_t>::max();
  int64_t done = 0;
  for (;;) {
    const Instant chunk_start = now();
    ROWPACK_RETURN_IF_ERROR(execute(db_, "savepoint rowpack_recompress"));
    bool at_end = false;
    bool ended = false;  // a block that does not pay was reached
    // The rows written; nothing when the chunk did not pay and was undone.
    Result<std::optional<int64_t>> written = [&]() -> Result<std::optional<int64_t>> {
      ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db_, read));
      ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(1, dict.old_id));
      ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(2, before));
      ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(3, chunk_rows));
      std::vector<ChunkRow> rows;
      int64_t read_rows = 0;
      int64_t last = before;
      std::vector<int64_t> stored_lengths;
      for (;;) {
        ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
        if (!row) break;
        ++read_rows;
        ROWPACK_ASSIGN_OR_RETURN(last, stmt.column_int64(0));
        // A row of another group (its chooser value changed since) keeps
        // the dictionary it has.
        if (stmt.column_type(2) == SQLITE_NULL || stmt.column_type(1) != SQLITE_BLOB) continue;
        ROWPACK_ASSIGN_OR_RETURN(const std::string_view key, stmt.column_text(2));
        if (key != dict.key) continue;
        ROWPACK_ASSIGN_OR_RETURN(const int64_t length, stmt.column_int64(3));
        stored_lengths.push_back(length);
        ChunkRow& r = rows.emplace_back();
        r.rowid = last;
        const std::span<const std::byte> bytes = stmt.column_bytes(1);
        r.value.assign(bytes.begin(), bytes.end());
      }
      at_end = read_rows < chunk_rows || last == std::numeric_limits<int64_t>::min();
      before = at_end ? last : last - 1;
      if (rows.empty()) return std::optional<int64_t>(0);
      if (first) {
        int64_t bytes = 0;
        for (const ChunkRow& r : rows) {
          bytes = saturating_add(bytes, static_cast<int64_t>(r.value.size()));
        }
        chunk_rows = chunk_size(config.incremental_compression_step_bytes,
                                average_size(bytes, static_cast<int64_t>(rows.size())));
        first = false;
      }
      if (auto failed = encode_chunk(rows, config.compression_level, active)) {
        return std::move(failed->error);
      }
      // Block by block, newest first: the first block that does not pay is
      // where the rows the earlier dictionary was made for begin.
      size_t paying = 0;
      while (paying < rows.size()) {
        const size_t end = std::min(rows.size(), paying + kGainBlockRows);
        int64_t old_bytes = 0;
        int64_t new_bytes = 0;
        for (size_t i = paying; i < end; ++i) {
          old_bytes = saturating_add(old_bytes, stored_lengths[i]);
          new_bytes = saturating_add(new_bytes, static_cast<int64_t>(rows[i].frame.size()));
        }
        if (!recompression_pays(judged, old_bytes, new_bytes)) {
          refused_gain = 1.0 - static_cast<double>(new_bytes) / static_cast<double>(old_bytes);
          break;
        }
        paying = end;
      }
      if (paying < rows.size()) {
        ended = true;
        rows.resize(paying);
      }
      if (rows.empty()) return std::optional<int64_t>();
      ROWPACK_ASSIGN_OR_RETURN(Statement update, Statement::prepare(db_, write));
      int64_t changed = 0;
      for (size_t i = 0; i < rows.size(); ++i) {
        const ChunkRow& r = rows[i];
        // Where the kinds meet, a block that pays holds rows that the
        // earlier dictionary suits better: those keep it.
        if (static_cast<int64_t>(r.frame.size()) >= stored_lengths[i]) continue;
        ROWPACK_RETURN_IF_ERROR(update.bind_blob(1, r.frame));
        ROWPACK_RETURN_IF_ERROR(update.bind_int64(2, dict.current_id));
        ROWPACK_RETURN_IF_ERROR(update.bind_int64(3, r.rowid));
        ROWPACK_RETURN_IF_ERROR(update.bind_int64(4, dict.old_id));
        ROWPACK_ASSIGN_OR_RETURN(const int64_t n, update.execute());
        update.reset();
        changed = saturating_add(changed, n);
      }
      return std::optional<int64_t>(changed);
    }();
    if (!written.ok()) {
      (void)execute_unchecked(db_, "rollback to rowpack_recompress");
      (void)execute_unchecked(db_, "release rowpack_recompress");
      return std::move(written).error().context(
          fmt::format("while compressing again the rows of dictionary {}", dict.old_id));
    }
    if (!*written) {
      // Nothing was written, but undoing must work all the same: after a
      // failed rollback SQLite may have ended the whole transaction.
      ROWPACK_RETURN_IF_ERROR(execute(db_, "rollback to rowpack_recompress"));
      ROWPACK_RETURN_IF_ERROR(execute(db_, "release rowpack_recompress"));
      at_end = true;
    } else {
      ROWPACK_RETURN_IF_ERROR(execute(db_, "release rowpack_recompress"));
      at_end = at_end || ended;
      done = saturating_add(done, **written);
      ROWPACK_DEBUG(kLog, "Compressed again {} rows of dictionary {}", done, dict.old_id);
    }
    if (deadline_passed()) return true;
    if (at_end) break;
    ROWPACK_ASSIGN_OR_RETURN(const bool paused_to_deadline, pace(chunk_start));
    if (paused_to_deadline || deadline_passed()) return true;
  }
  if (done > 0) {
    ROWPACK_INFO(kLog, "{}.{}: group {}: {} rows of dictionary {} now use dictionary {}",
                 config.table, config.column, dict.key, done, dict.old_id, dict.current_id);
  } else if (refused_gain) {
    ROWPACK_INFO(kLog,
                 "{}.{}: group {}: the rows of dictionary {} stay as they are: dictionary {} "
                 "would store the newest of them {:.1f} % smaller, below the {:.1f} % asked for",
                 config.table, config.column, dict.key, dict.old_id, dict.current_id,
                 100 * *refused_gain, 100 * static_cast<double>(min_gain));
  }
  return false;
}

Result<bool> Run::recompress_config(const TransparentCompressConfig& config, float min_gain) {
  auto stopped = recompress_column(config, min_gain);
  if (stopped.ok()) return stopped;
  // As for pending rows: one column that cannot be worked on holds up no
  // other, unless the failure is the connection's.
  Error error = std::move(stopped).error();
  if (ends_call(error)) return error;
  ROWPACK_WARN(kLog, "{}.{}: its earlier dictionaries' rows were not compressed again: {}",
               config.table, config.column, error.chain_text());
  return false;
}

Result<bool> Run::recompress_column(const TransparentCompressConfig& config, float min_gain) {
  ROWPACK_ASSIGN_OR_RETURN(const Names names, names_for(config));
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<EarlierDict> earlier, earlier_dicts(config, names));
  for (const EarlierDict& dict : earlier) {
    ROWPACK_ASSIGN_OR_RETURN(const bool stopped, recompress_dict(config, names, dict, min_gain));
    if (stopped) return true;
  }
  return false;
}

}  // namespace rowpack::maintenance
