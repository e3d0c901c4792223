#include "maintenance/pending_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "common/text.h"
#include "common/utf8.h"
#include "rules/maintenance_math.h"
#include "sqlite/statement.h"
#include "sqlite/value.h"

namespace rowpack {

namespace {

// Gathers the groups while the rows stream in; rows of one group often come
// in runs, so the last group is tried before the lookup.
class Grouping {
 public:
  explicit Grouping(size_t max_listed) : max_listed_(max_listed) {}

  void add(std::optional<std::string_view> choice, int64_t rowid, int64_t length) {
    PendingGroup& group = groups_[index_of(choice)];
    ++group.count;
    group.total_bytes = maintenance::saturating_add(group.total_bytes, length);
    // The NULL group is never compressed, so its rows need no list.
    if (!choice) return;
    if (listed_ < max_listed_) {
      group.rowids.push_back(rowid);
      ++listed_;
    }
  }

  std::vector<PendingGroup> finish() && {
    std::sort(groups_.begin(), groups_.end(), [](const PendingGroup& a, const PendingGroup& b) {
      return a.dict_choice < b.dict_choice;  // nullopt first, then bytewise
    });
    return std::move(groups_);
  }

 private:
  size_t index_of(std::optional<std::string_view> choice) {
    if (!choice) {
      if (!null_index_) null_index_ = add_group(std::nullopt);
      return *null_index_;
    }
    if (last_index_ && groups_[*last_index_].dict_choice == *choice) return *last_index_;
    const auto found = by_key_.find(*choice);
    const size_t index = found != by_key_.end() ? found->second : add_group(std::string(*choice));
    last_index_ = index;
    return index;
  }

  size_t add_group(std::optional<std::string> choice) {
    const size_t index = groups_.size();
    if (choice) by_key_.emplace(*choice, index);
    groups_.push_back(PendingGroup{std::move(choice), 0, 0, {}});
    return index;
  }

  size_t max_listed_;
  size_t listed_ = 0;
  std::vector<PendingGroup> groups_;
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> by_key_;
  std::optional<size_t> null_index_;
  std::optional<size_t> last_index_;
};

}  // namespace

ChooserKey chooser_key(const Statement& stmt, int index) {
  switch (stmt.column_type(index)) {
    case SQLITE_NULL: return ChooserKey{ChooserKey::Kind::LeftOut, {}};
    case SQLITE_BLOB: return ChooserKey{ChooserKey::Kind::Unusable, {}};
    case SQLITE_TEXT: {
      const std::string_view text = as_chars(stmt.column_bytes(index));
      if (utf8_error(text)) return ChooserKey{ChooserKey::Kind::Unusable, {}};
      return ChooserKey{ChooserKey::Kind::Key, text};
    }
    default: {
      // SQLite renders the number as text in place, as cast(... as text).
      const auto* text = sqlite3_column_text(stmt.get(), index);
      const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt.get(), index));
      return ChooserKey{ChooserKey::Kind::Key,
                        std::string_view(reinterpret_cast<const char*>(text), size)};
    }
  }
}

std::string pending_rows_sql(const PendingRowsQuery& query) {
  // The rowid order costs no sort: the dictionary-id index holds the
  // pending rows (id NULL) in rowid order, and so does the table itself.
  return fmt::format(
      "select {0}, ({1}) as dict_choice, length({2}) from {3} where {4} is null and {5} order by "
      "{0}",
      query.rowid, query.chooser, query.col, query.backing, query.dictcol, query.compressible);
}

Result<PendingRows> list_pending_rows(sqlite3* db, const PendingRowsQuery& query,
                                      size_t max_listed) {
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, pending_rows_sql(query)));
  Grouping grouping(max_listed);
  UnusableKeys unusable;
  for (;;) {
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ROWPACK_ASSIGN_OR_RETURN(const int64_t rowid, stmt.column_int64(0));
    // Pending values are text or blobs, never NULL, so the length is an
    // integer.
    ROWPACK_ASSIGN_OR_RETURN(const int64_t length, stmt.column_int64(2));
    const ChooserKey key = chooser_key(stmt, 1);
    switch (key.kind) {
      case ChooserKey::Kind::LeftOut: grouping.add(std::nullopt, rowid, length); break;
      case ChooserKey::Kind::Key: grouping.add(key.key, rowid, length); break;
      case ChooserKey::Kind::Unusable:
        if (unusable.count++ == 0) unusable.first_rowid = rowid;
        break;
    }
  }
  return PendingRows{std::move(grouping).finish(), unusable};
}

}  // namespace rowpack
