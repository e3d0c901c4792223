// The chunk pipeline of a maintenance call: the groups that have a
// dictionary are compressed together, in rowid order, a chunk at a time.
// The calling thread reads a chunk's pending values inside a savepoint, the
// workers compress them (maintenance_workers.h), and the calling thread
// writes the frames back by rowid, only where the row is still pending;
// between chunks the call pauses to hold the target load.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <thread>

#include "dictionaries/dict_schema.h"
#include "dictionaries/dict_table.h"
#include "maintenance/maintenance_failure.h"
#include "maintenance/maintenance_run.h"
#include "rules/names.h"

namespace rowpack::maintenance {

namespace {

void sleep_for(Duration pause) {
  // Anything up to a century is one sleep; beyond, std::chrono's nanosecond
  // count would overflow, so such a pause is slept in century-long pieces.
  constexpr uint64_t kPieceSecs = uint64_t{100} * 365 * 24 * 3600;
  while (pause.secs > kPieceSecs) {
    std::this_thread::sleep_for(std::chrono::seconds(kPieceSecs));
    pause.secs -= kPieceSecs;
  }
  std::this_thread::sleep_for(std::chrono::seconds(pause.secs) +
                              std::chrono::nanoseconds(pause.nanos));
}

}  // namespace

void warn_group_skipped(const TransparentCompressConfig& config, std::string_view key,
                        const Error& error) {
  ROWPACK_WARN(kLog, "{}.{}: skipping group {}: {}", config.table, config.column, key,
               error.chain_text());
}

std::string listed_pending(const Names& names, std::string_view param) {
  return fmt::format("{} in (select value from json_each({})) and +{} is null", names.rowid, param,
                     names.dictcol);
}

std::string json_rowids(std::span<const int64_t> rowids) {
  std::string json;
  json.reserve(rowids.size() * 8 + 2);
  json += '[';
  for (size_t i = 0; i < rowids.size(); ++i) {
    if (i > 0) json += ',';
    fmt::format_to(std::back_inserter(json), "{}", rowids[i]);
  }
  json += ']';
  return json;
}
Result<bool> Run::pace(Instant chunk_start) {
  const Instant end = now();
  ROWPACK_ASSIGN_OR_RETURN(Duration pause, maintenance::pacing_pause(
                                               maintenance::time_between(chunk_start, end), load_));
  // The time limit bounds the call: a pause ends at the deadline at the
  // latest, and the caller stops there. Which one it was is decided here,
  // not by reading the clock after the sleep: a sleep may end a little
  // before the clock shows the deadline (coarse clocks do), and no chunk
  // may follow a pause that the deadline cut short.
  const Duration left = maintenance::time_between(end, deadline_);
  const bool to_deadline = pause >= left;
  pause = std::min(pause, left);
  if (pause <= maintenance::kMinPause) return to_deadline;
  ROWPACK_DEBUG(kLog, "Sleeping {}s to keep write load at {}",
                maintenance::duration_as_secs_f32(pause), load_);
  sleep_for(pause);
  return to_deadline;
}

Result<std::vector<ChunkRow>> Run::read_chunk(const ChunkSql& sql, int64_t chunk_rows,
                                              ChunkCursor& cursor) {
  const bool listing = !cursor.listed.empty();
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt,
                           Statement::prepare(db_, listing ? sql.listed : sql.scan));
  size_t taken = 0;
  if (listing) {
    // chunk_rows is at least 1 and may exceed what size_t holds.
    const size_t left = cursor.listed.size() - cursor.next;
    taken = static_cast<uint64_t>(chunk_rows) < left ? static_cast<size_t>(chunk_rows) : left;
    ROWPACK_ASSIGN_OR_RETURN(const int rowids_index, stmt.parameter_index(":rowids"));
    ROWPACK_RETURN_IF_ERROR(
        stmt.bind_text(rowids_index, json_rowids(cursor.listed.subspan(cursor.next, taken))));
  } else {
    ROWPACK_ASSIGN_OR_RETURN(const int size_index, stmt.parameter_index(":chunksize"));
    ROWPACK_ASSIGN_OR_RETURN(const int from_index, stmt.parameter_index(":from"));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(size_index, chunk_rows));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(from_index, cursor.from));
  }
  std::vector<ChunkRow> rows;
  size_t read = 0;
  int64_t last = cursor.from;
  for (;;) {
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ++read;
    ROWPACK_ASSIGN_OR_RETURN(last, stmt.column_int64(0));
    // Rows of the groups this call leaves alone (no dictionary chosen, too
    // small to train, skipped after a failure) are passed over, as are rows
    // whose chooser value names no group.
    const ChooserKey key = chooser_key(stmt, 2);
    if (key.kind != ChooserKey::Kind::Key) continue;
    const auto found = active_by_key_.find(key.key);
    if (found == active_by_key_.end()) continue;
    // Compressed, such a text would read back altered: it stays as stored.
    if (!stmt.column_text_converts_exactly(1)) {
      ROWPACK_WARN(kLog,
                   "rowid {} stays uncompressed: its text holds an unpaired UTF-16 surrogate, "
                   "which compression would alter",
                   last);
      continue;
    }
    ChunkRow& r = rows.emplace_back();
    r.rowid = last;
    r.group = found->second;
    // The bytes zstd_compress_col would see: a blob's, or the text's as
    // stored (pending values are always one or the other).
    const std::span<const std::byte> bytes = stmt.column_bytes(1);
    r.value.assign(bytes.begin(), bytes.end());
  }
  if (listing) {
    cursor.next += taken;
    cursor.at_end = cursor.next == cursor.listed.size();
    if (taken > 0) cursor.reached = cursor.listed[cursor.next - 1];
  } else {
    if (read > 0) cursor.reached = last;
    // The chunk that finds no row ends the work, as does the one that read
    // the largest rowid there can be: a row there that was passed over would
    // otherwise be read again by every chunk.
    cursor.at_end = read == 0 || last == std::numeric_limits<int64_t>::max();
    cursor.from = last + (cursor.at_end ? 0 : 1);
  }
  return rows;
}

std::optional<ChunkFailure> Run::encode_chunk(std::vector<ChunkRow>& rows, int32_t level,
                                              const std::vector<ActiveGroup>& active) {
  while (encoders_.size() < workers_.size()) {
    auto encoder = ColumnEncoder::create();
    if (!encoder.ok()) return ChunkFailure{std::move(encoder).error(), std::nullopt};
    encoders_.push_back(std::move(*encoder));
  }
  // The rows are taken group by group, so that an encoder is set up for a
  // dictionary once per run of its rows rather than once per row.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rows[a].group < rows[b].group; });
  std::vector<std::optional<size_t>> configured(encoders_.size());
  Status ran = workers_.run(order.size(), [&](unsigned worker, size_t index) {
    ChunkRow& row = rows[order[index]];
    if (configured[worker] != row.group) {
      Status set = encoders_[worker].configure(level, active[row.group].prepared, /*compact=*/true);
      if (!set.ok()) {
        configured[worker].reset();
        row.failure = std::move(set).error();
        return;
      }
      configured[worker] = row.group;
    }
    Status encoded = encoders_[worker].encode(row.value, row.frame);
    if (!encoded.ok()) row.failure = std::move(encoded).error();
  });
  if (!ran.ok()) return ChunkFailure{std::move(ran).error(), std::nullopt};
  for (ChunkRow& row : rows) {
    if (row.failure) return ChunkFailure{std::move(*row.failure), row.group};
  }
  return std::nullopt;
}

std::optional<ChunkFailure> Run::write_chunk(const ChunkSql& sql,
                                             const TransparentCompressConfig& config,
                                             const std::vector<ChunkRow>& rows,
                                             std::vector<ActiveGroup>& active) {
  const size_t first_group = rows.front().group;
  auto stmt = Statement::prepare(db_, sql.update);
  if (!stmt.ok()) return ChunkFailure{std::move(stmt).error(), first_group};
  auto value_index = stmt->parameter_index(":value");
  auto dict_index = stmt->parameter_index(":dict");
  auto rowid_index = stmt->parameter_index(":rowid");
  for (auto* index : {&value_index, &dict_index, &rowid_index}) {
    if (!index->ok()) return ChunkFailure{std::move(*index).error(), first_group};
  }
  for (const ChunkRow& row : rows) {
    ActiveGroup& group = active[row.group];
    Status bound = stmt->bind_blob(*value_index, row.frame);
    if (bound.ok()) bound = stmt->bind_int64(*dict_index, group.dict.id);
    if (bound.ok()) bound = stmt->bind_int64(*rowid_index, row.rowid);
    Result<int64_t> changed =
        bound.ok() ? stmt->execute() : Result<int64_t>(std::move(bound).error());
    stmt->reset();
    if (!changed.ok()) {
      // A frame larger than the connection lets a value be (an incompressible
      // value near the limit) concerns its row alone: the row keeps its
      // value uncompressed, and the rest of the chunk goes on.
      const Error& error = changed.error();
      if (error.sqlite_code() && (*error.sqlite_code() & 0xff) == SQLITE_TOOBIG) {
        ROWPACK_WARN(kLog,
                     "{}.{}: rowid {} stays uncompressed: its compressed form ({} bytes) is too "
                     "big to store: {}",
                     config.table, config.column, row.rowid, row.frame.size(), error.chain_text());
        continue;
      }
      return ChunkFailure{std::move(changed).error(), row.group};
    }
    group.done = maintenance::saturating_add(group.done, *changed);
    if (*changed > 0) {
      group.written.before =
          saturating_add(group.written.before, static_cast<int64_t>(row.value.size()));
      group.written.after =
          saturating_add(group.written.after, static_cast<int64_t>(row.frame.size()));
    }
  }
  return std::nullopt;
}

Result<SharedCDict> Run::encoder_dict(const TransparentCompressConfig& config, int32_t id) {
  // As zstd_compress_col finds a dictionary given by id.
  const std::string schema = default_dict_schema(db_).value_or("");
  auto prepared = get_encoder_dict(db_, schema, id, config.compression_level);
  if (!prepared.ok()) return std::move(prepared).error().context("loading dictionary from int");
  return prepared;
}

std::optional<ChunkFailure> Run::refresh_dictionaries(const TransparentCompressConfig& config,
                                                      std::vector<ActiveGroup>& active,
                                                      const std::vector<ChunkRow>& rows) {
  // Between two chunks another connection may have changed the row an id
  // names; looked up again in the chunk's own transaction, the cache hands
  // out only a dictionary that matches the row now, as it does for
  // zstd_compress_col.
  std::vector<bool> seen(active.size());
  for (const ChunkRow& row : rows) {
    ActiveGroup& group = active[row.group];
    if (seen[row.group] || group.dict.id == kNoDictId) continue;
    seen[row.group] = true;
    auto prepared = encoder_dict(config, group.dict.id);
    if (!prepared.ok()) return ChunkFailure{std::move(prepared).error(), row.group};
    group.prepared = std::move(*prepared);
  }
  return std::nullopt;
}

std::optional<ChunkFailure> Run::chunk_in_savepoint(const ChunkSql& sql,
                                                    const TransparentCompressConfig& config,
                                                    std::vector<ActiveGroup>& active,
                                                    std::vector<ChunkRow>& rows) {
  if (auto failed = refresh_dictionaries(config, active, rows)) return failed;
  if (auto failed = encode_chunk(rows, config.compression_level, active)) return failed;
  return write_chunk(sql, config, rows, active);
}

std::variant<ChunkCursor, ChunkFailure> Run::compress_chunk(const ChunkSql& sql,
                                                            const TransparentCompressConfig& config,
                                                            std::vector<ActiveGroup>& active,
                                                            int64_t chunk_rows,
                                                            const ChunkCursor& cursor) {
  // The rows are read inside the savepoint: written back, they must still
  // be the values that were compressed.
  Status begun = execute(db_, "savepoint rowpack_chunk");
  if (!begun.ok()) return ChunkFailure{std::move(begun).error(), std::nullopt};
  std::vector<std::pair<int64_t, Stored>> done_before;
  done_before.reserve(active.size());
  for (const ActiveGroup& group : active) done_before.emplace_back(group.done, group.written);
  ChunkCursor after = cursor;
  std::optional<ChunkFailure> failure;
  auto rows = read_chunk(sql, chunk_rows, after);
  if (!rows.ok()) {
    failure = ChunkFailure{std::move(rows).error(), std::nullopt};
  } else {
    if (!rows->empty()) failure = chunk_in_savepoint(sql, config, active, *rows);
    if (!failure) {
      Status released = execute(db_, "release rowpack_chunk");
      if (released.ok()) return after;  // where the next chunk starts
      failure = ChunkFailure{std::move(released).error(), std::nullopt};
    }
  }
  // Undone whole, and so are the counts. Either statement fails only when
  // the transaction has already ended, which the caller notices by itself.
  (void)execute_unchecked(db_, "rollback to rowpack_chunk");
  (void)execute_unchecked(db_, "release rowpack_chunk");
  for (size_t i = 0; i < active.size(); ++i) {
    std::tie(active[i].done, active[i].written) = done_before[i];
  }
  return std::move(*failure);
}

void Run::skip_group(const TransparentCompressConfig& config, ActiveGroup& group,
                     const Error& error) {
  group.failed = true;
  active_by_key_.erase(group.key);
  warn_group_skipped(config, group.key, error);
}

Result<bool> Run::compress_groups(const TransparentCompressConfig& config, const Names& names,
                                  std::vector<ActiveGroup>& active, ChunkProgress& progress) {
  const auto chunk_error = [](Error error, std::string_view key) {
    return std::move(error).context(fmt::format("while compressing chunk for key {}", key));
  };
  active_by_key_.clear();
  int64_t count = 0;
  int64_t total_bytes = 0;
  for (size_t i = 0; i < active.size(); ++i) {
    ActiveGroup& group = active[i];
    // A group whose dictionary cannot be loaded is skipped before the chunk
    // size is set from the groups that remain (each chunk loads them again).
    if (group.dict.id != kNoDictId) {
      auto prepared = encoder_dict(config, group.dict.id);
      if (!prepared.ok()) {
        Error error = chunk_error(std::move(prepared).error(), group.key);
        if (ends_call(error)) return error;
        skip_group(config, group, error);
        continue;
      }
      group.prepared = std::move(*prepared);
    }
    active_by_key_.emplace(group.key, i);
    count = maintenance::saturating_add(count, group.pending->count);
    total_bytes = maintenance::saturating_add(total_bytes, group.pending->total_bytes);
  }
  if (active_by_key_.empty()) {
    progress.exhausted = true;
    return false;
  }

  // One chunk holds about a step's worth of the active groups' values,
  // whichever groups its rows belong to.
  const int64_t chunk_rows = maintenance::chunk_size(config.incremental_compression_step_bytes,
                                                     maintenance::average_size(total_bytes, count));
  for (const ActiveGroup& group : active) {
    if (group.failed) continue;
    ROWPACK_DEBUG(kLog, "Compressing {} samples with key {} and level {}, chunksize {}",
                  group.pending->count, group.key, static_cast<int>(config.compression_level),
                  chunk_rows);
  }
  // The groups' rows interleave in the table; taking them in rowid order,
  // all groups together, writes each page once per call rather than once
  // per group. The reading statement repeats that the row is pending and
  // the update that it still is: a row is compressed once, whatever its
  // rowid name matches.
  const ChunkSql sql{
      fmt::format("select {4}, {1}, ({5}) from {0} where {2} is null and {3} and {4} >= :from "
                  "order by {4} limit :chunksize",
                  names.backing, names.col, names.dictcol, names.compressible, names.rowid,
                  config.dict_chooser),
      fmt::format("select {}, {}, ({}) from {} where {} and {} order by {}", names.rowid, names.col,
                  config.dict_chooser, names.backing, listed_pending(names, ":rowids"),
                  names.compressible, names.rowid),
      fmt::format("update {0} set {1} = :value, {2} = :dict where {3} = :rowid and {2} is null",
                  names.backing, names.col, names.dictcol, names.rowid)};
  std::vector<int64_t> listed;
  if (std::all_of(active.begin(), active.end(),
                  [](const ActiveGroup& g) { return g.failed || g.pending->all_listed(); })) {
    for (const ActiveGroup& group : active) {
      if (group.failed) continue;
      listed.insert(listed.end(), group.pending->rowids.begin(), group.pending->rowids.end());
    }
    std::sort(listed.begin(), listed.end());
  }
  ChunkCursor cursor;
  cursor.listed = listed;
  std::vector<std::string> keys;
  for (const ActiveGroup& group : active) {
    if (!group.failed) keys.emplace_back(group.key);
  }
  // Another set of groups interleaves differently: their rows before the
  // position may not have been visited.
  if (progress.resume_after && keys == progress.groups) cursor.resume_after(*progress.resume_after);
  progress.groups = std::move(keys);
  const auto stop = [&](bool deadline) {
    progress.resume_after = cursor.reached;
    progress.exhausted = cursor.at_end || active_by_key_.empty();
    return deadline;
  };
  while (!active_by_key_.empty() && !cursor.at_end) {
    const Instant chunk_start = now();
    ROWPACK_TRACE(kLog, "executing {}", cursor.listed.empty() ? sql.scan : sql.listed);
    auto chunk = compress_chunk(sql, config, active, chunk_rows, cursor);
    if (auto* failure = std::get_if<ChunkFailure>(&chunk)) {
      // The chunk is undone; a failure of one row's group skips that group
      // and the chunk is tried again without it, any other skips them all.
      const auto first_active = std::find_if(active.begin(), active.end(),
                                             [](const ActiveGroup& g) { return !g.failed; });
      const std::string_view key = failure->group ? active[*failure->group].key : first_active->key;
      Error error = chunk_error(std::move(failure->error), key);
      if (ends_call(error)) return error;
      if (failure->group) {
        skip_group(config, active[*failure->group], error);
        continue;
      }
      for (ActiveGroup& group : active) {
        if (!group.failed) skip_group(config, group, error);
      }
      break;
    }
    cursor = std::get<ChunkCursor>(chunk);
    int64_t done = 0;
    for (const ActiveGroup& group : active) done = maintenance::saturating_add(done, group.done);
    ROWPACK_DEBUG(kLog, "Compressed {} / {}", done, count);
    if (deadline_passed()) return stop(true);
    ROWPACK_ASSIGN_OR_RETURN(const bool paused_to_deadline, pace(chunk_start));
    if (cursor.at_end) break;
    // A pause cut short by the deadline ends the call, not another chunk.
    if (paused_to_deadline || deadline_passed()) return stop(true);
  }
  return stop(false);
}

}  // namespace rowpack::maintenance
