// The compressed columns of a database as the command reads them, their
// pending rows and groups, and what maintenance will do with each group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "options.h"
#include "rules/config.h"
#include "rules/group_decisions.h"
#include "rules/sql_text.h"

namespace rowpack::cli {

// A configuration row of _zstd_configs, as the extension's reader reads it:
// the names, level and chooser that compress compares a second request
// against, and the training settings that decide which groups get a
// dictionary (rules/group_decisions.h, as maintenance decides).
using Compressed = rowpack::TransparentCompressConfig;

std::vector<Compressed> compressed_columns(Database& db);

// SQLite matches names without regard to ASCII case; the command compares
// them as the schema (and a configuration) spells them, so a table and
// column given in another case are taken in the schema's spelling.
Options with_declared_names(Database& db, const Options& given);

// A configuration outlives its table when someone drops the view and the
// backing table by hand; only decompress can take it away then.
bool table_is_gone(Database& db, const std::string& table);

std::string decompress_command(const Options& o, const Compressed& c);

// Maintenance compresses only values of the storage class that the view
// turns compressed values back into (text for a column of text affinity,
// blobs otherwise); other values are never pending.
ColumnAffinity declared_affinity(Database& db, const std::string& table, const std::string& column);

// The condition maintenance puts on a pending row.
std::string pending_condition(Database& db, const Compressed& c);

int64_t pending_rows(Database& db, const Compressed& c);

// One group of pending rows, as maintenance sees it, and what maintenance
// will do with it.
struct Group {
  std::optional<std::string> key;
  int64_t rows = 0;
  int64_t length = 0;  // sum of length(): characters for text, as maintenance counts
  int64_t bytes = 0;
  enum class Fate { NullKey, Unusable, NoDict, HasDict, WillTrain, TooSmall } fate = Fate::NullKey;
  int64_t samples = 0;  // WillTrain
};

struct Groups {
  std::vector<Group> groups;
  std::string failure;  // the group query failed (a chooser that fails on some row)
};

// The bytes the column's values take as stored (octet_length() reads no
// value to tell).
int64_t stored_bytes(Database& db, const Compressed& c);

bool has_dict_table(Database& db);
bool has_group_dict_table(Database& db);
// The condition on a row of _zstd_dicts that holds for the dictionaries
// maintenance made, the only ones the clean-up removes (by the extension's
// rule, rules/maintenance_dicts.h).
std::string maintenance_dict_condition(Database& db);

// Whether a dictionary is stored under `key`; the table must exist.
bool has_dictionary(Database& db, const std::string& key);

// A field of a group's row in _zstd_group_dicts that holds something other
// than the whole number the extension writes there (a hand edit, another
// tool): the extension reads no such row, and the command shows the group
// without what the field would tell.
struct UnreadableField {
  std::string name;
  std::string value;  // as SQL quotes it: 'yesterday', 1.5, NULL, X'00'
};

// The dictionary a group's new rows are compressed with, and what it has
// done so far where the extension keeps a record of it.
struct GroupDictionary {
  int64_t id = 0;
  int64_t bytes = 0;
  std::optional<int64_t> trained_at;  // Unix seconds; unknown when trained before records
  std::optional<DictRecord> record;   // nothing as well when a field of it is unreadable
  std::vector<UnreadableField> unreadable;
};

// The current dictionary of the group `key`, as maintenance finds it.
std::optional<GroupDictionary> group_dictionary(Database& db, const std::string& key);

// Whether maintenance may retrain a group of `c` now, from its `pending`
// groups: a full window of its rows compressed clearly worse than its
// baseline, or a window's worth pending, which maintenance probes.
bool retraining_may_be_due(Database& db, const Compressed& c, const std::vector<Group>& pending);

// The pending rows of a column grouped by their chooser value as maintenance
// groups them, with the decision on each group's dictionary that maintenance
// will take.
Groups pending_groups(Database& db, const Compressed& c);

bool compressible(const Group& g);

// Why the pending rows of a column wait, one line per reason.
enum class After {
  Done,     // maintenance did all it could
  TimeUp,   // the slice's time limit ran out, after some progress
  Stalled,  // ... before any progress
  Status,
};

struct Explanation {
  std::vector<std::string> lines;
  int64_t compressible = 0;  // rows maintenance would compress
};

Explanation explain_pending(Database& db, const Compressed& c, After after, const Options& o);

}  // namespace rowpack::cli
