// rowpack status: rows, pending rows, sizes and dictionaries, per column and
// per dictionary group; --json gives the same to scripts.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "columns.h"
#include "commands.h"
#include "database.h"
#include "messages.h"
#include "rules/group_decisions.h"
#include "rules/names.h"
#include "slices.h"

namespace rowpack::cli {

namespace {

// Rows, and bytes of the values and as stored, of a column or a group.
struct Counts {
  int64_t rows = 0;
  int64_t pending = 0;
  int64_t before = 0;  // bytes of the values
  int64_t after = 0;   // bytes as stored
};

// Shares Counts with ColumnStatus, so that one helper writes the figures of both to JSON.
struct GroupStatus : Counts {
  std::optional<std::string> key;  // nothing: the chooser gave NULL
  std::optional<GroupDictionary> dict;
  bool drift_suspected = false;
  bool drift_unknown = false;         // a field of its record cannot be read
  std::vector<std::string> problems;  // what of its row cannot be read
  // Both ratios stay empty unless the dictionary's record could be read.
  std::optional<double> base_ratio;
  std::optional<double> recent_ratio;
  std::vector<int64_t> dict_ids;  // every dictionary its values are compressed with
};

struct ColumnStatus : Counts {
  bool gone = false;    // the table is gone: only the problem is shown
  std::string problem;  // the table or its view is gone: what to do
  std::vector<GroupStatus> groups;
};

// Said of a field of a group's row that holds no whole number; the group
// is shown without what the field would tell.
std::string unreadable_field_problem(const std::string& key, const UnreadableField& f) {
  // trained_at is the one field counted in seconds. Any other is treated as a byte count that the
  // drift test needs.
  const bool time = f.name == "trained_at";
  return "_zstd_group_dicts, group '" + key + "': " + f.name + " holds " + f.value +
         ", not a whole number of " + (time ? "seconds" : "bytes") + "; " +
         (time ? "the dictionary's age is not shown" : "drift is not judged");
}

// Gathers everything for one column before anything is printed. It returns early when the backing
// table is gone, with no figures, or when the view is missing, with rows, pending and stored bytes
// but no groups.
ColumnStatus column_status(Database& db, const Options& o, const Compressed& c) {
  ColumnStatus s;
  if (table_is_gone(db, c.table)) {
    s.gone = true;
    s.problem = "table is gone (" + backing_table_name(c.table) +
                " does not exist); remove its configuration with: " + decompress_command(o, c);
    return s;
  }
  // These names are spliced into the SQL below, so they are quoted as identifiers. The chooser is
  // an expression and goes in between parentheses instead.
  const std::string backing = quote_identifier(backing_table_name(c.table));
  const std::string col = quote_identifier(c.column);
  const std::string dictcol = quote_identifier(dict_id_column_name(c.column));
  // Read before the view is checked, since the line about a missing view still shows these
  // figures.
  s.pending = pending_rows(db, c);
  s.rows = to_int(db.scalar("select count(*) from " + backing));
  s.after = stored_bytes(db, c);
  if (db.object_type(c.table) != "view") {
    s.problem = human_bytes(static_cast<double>(s.after)) + " stored; the view " + c.table +
                " is missing: rebuild it with: rowpack refresh " + shell_word(o.database) + " " +
                shell_word(c.table);
    return s;
  }
  // The values' sizes decompressed, as the view would give them; a blob
  // names no group, as maintenance reads it. A group's pending rows are
  // those the column's figure counts, so that the groups add up to it.
  auto rows = db.query(
      "select case when typeof(g) = 'blob' then null else cast(g as text) end, "
      "group_concat(distinct " +
      dictcol + "), count(*), sum(" + pending_condition(db, c) + "), coalesce(sum(case when " +
      dictcol + " is null then octet_length(" + col + ") else octet_length(zstd_decompress_col(" +
      col + ", 0, " + dictcol + ", 1)) end), 0), coalesce(sum(octet_length(" + col +
      ")), 0) from (select (" + c.dict_chooser + ") as g, " + col + ", " + dictcol + " from " +
      backing + ") group by 1 order by 1");
  // One row per group: key, dictionary ids, rows, pending rows, bytes of the values, bytes stored.
  // A value without a dictionary id adds its own length to both sums, so uncompressed rows pull
  // the ratio towards 1. NULL and blob choosers fall together into the group without a key.
  for (const auto& r : rows) {
    GroupStatus g;
    g.key = r[0];
    // group_concat's list of ids: "1,2".
    const std::string ids = r[1].value_or("");
    // group_concat skips NULLs, so a group with no compressed value gives an empty list and no
    // pass. For "1,12" the first pass reads 1 and moves to position 2. The second finds no comma,
    // takes the end at 4 instead, reads 12 and moves to 5, which ends the loop.
    for (size_t at = 0; at < ids.size();) {
      const size_t comma = std::min(ids.find(',', at), ids.size());
      g.dict_ids.push_back(to_int(ids.substr(at, comma - at)));
      at = comma + 1;
    }
    g.rows = to_int(r[2]);
    g.pending = to_int(r[3]);
    g.before = to_int(r[4]);
    g.after = to_int(r[5]);
    // A group without a key has no dictionary to look up.
    if (g.key) g.dict = group_dictionary(db, *g.key);
    if (g.dict) {
      for (const UnreadableField& f : g.dict->unreadable) {
        g.problems.push_back(unreadable_field_problem(*g.key, f));
        // An unreadable training time costs only the age. Any other unreadable field makes the
        // drift answer unknown, which JSON shows as null instead of false.
        g.drift_unknown = g.drift_unknown || f.name != "trained_at";
      }
    }
    if (g.dict && g.dict->record) {
      const DictRecord& rec = *g.dict->record;
      g.base_ratio = compression_ratio(rec.base_before, rec.base_after);
      g.recent_ratio = compression_ratio(rec.recent_before, rec.recent_after);
      // The window to judge depends on the dictionary's size as well as on the column's
      // configuration.
      g.drift_suspected = drift_suspected(c, rec, drift_window_bytes(c, g.dict->bytes));
    }
    // The column's uncompressed size is the sum over its groups, while its stored size was read
    // separately above.
    s.before += g.before;
    s.groups.push_back(std::move(g));
  }
  return s;
}

// Each unit starts at two of its own, so the whole-number division never shows a 1: 119 gives "119
// s", 120 gives "2 min", 7199 gives "119 min" and 7200 gives "2 h". Fractions are dropped.
std::string age_text(int64_t seconds) {
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 7200) return std::to_string(seconds / 60) + " min";
  if (seconds < 172800) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " days";
}

void print_text(Database& db, const Options& o, const Compressed& c, const ColumnStatus& s,
                int64_t now) {
  std::printf("%s.%s: ", c.table.c_str(), c.column.c_str());
  if (s.gone) {
    std::printf("%s\n", s.problem.c_str());
    return;
  }
  std::printf("%lld rows, %lld pending", static_cast<long long>(s.rows),
              static_cast<long long>(s.pending));
  // The problem ends the line: without the view there are no groups, and the uncompressed size is
  // unknown.
  if (!s.problem.empty()) {
    std::printf(", %s\n", s.problem.c_str());
    return;
  }
  std::printf(", %s uncompressed, %s stored", human_bytes(static_cast<double>(s.before)).c_str(),
              human_bytes(static_cast<double>(s.after)).c_str());
  // An empty column stores 0 bytes, which cannot divide.
  if (s.after > 0) {
    std::printf(", ratio %.2f", static_cast<double>(s.before) / static_cast<double>(s.after));
  }
  std::printf("\n");
  for (const GroupStatus& g : s.groups) {
    // The quoted key is a temporary string. It lives until the end of this full expression, so its
    // pointer is valid for the call.
    std::printf("  group %s: %lld rows (%lld pending), %s -> %s",
                g.key ? ("'" + *g.key + "'").c_str() : "NULL (never compressed)",
                static_cast<long long>(g.rows), static_cast<long long>(g.pending),
                human_bytes(static_cast<double>(g.before)).c_str(),
                human_bytes(static_cast<double>(g.after)).c_str());
    // A group that is entirely pending has nothing compressed yet, so a ratio would say nothing.
    if (g.after > 0 && g.pending < g.rows) {
      std::printf(", ratio %.2f", static_cast<double>(g.before) / static_cast<double>(g.after));
    }
    if (g.dict) {
      std::printf(", dictionary %lld (%s", static_cast<long long>(g.dict->id),
                  human_bytes(static_cast<double>(g.dict->bytes)).c_str());
      if (g.dict->trained_at) {
        // A training time ahead of this machine's clock shows as 0 s, not as a negative age.
        std::printf(", trained %s ago",
                    age_text(std::max<int64_t>(now - *g.dict->trained_at, 0)).c_str());
      }
      std::printf(")");
    }
    if (g.drift_suspected) {
      std::printf(", drift suspected: recent values %.2fx against %.2fx",
                  g.recent_ratio.value_or(0), g.base_ratio.value_or(0));
    }
    std::printf("\n");
  }
  if (s.pending > 0) {
    for (const std::string& line : explain_pending(db, c, After::Status, o).lines) {
      std::printf("  %s\n", line.c_str());
    }
  }
}

// The group of a dictionary, and its part in it: "first" (stored under
// the group's key), "current" (retrained, new rows get it), "previous"
// (the one the current replaced, still compared with it), or "earlier"
// (replaced, still used by the values compressed with it).
struct DictGroup {
  std::string key;
  std::string role;
};

// Maps dictionary ids to their group and role. try_emplace keeps the entry that came first, so the
// order of the steps is the order of precedence: current, previous, first, earlier. If a group
// went from dictionary 3, stored under its key, to 7, then 7 is current and 3 is previous, not
// first. After a further change to 9, 7 is previous and 3 is first again.
std::map<int64_t, DictGroup> dictionary_groups(Database& db,
                                               const std::vector<ColumnStatus>& statuses) {
  std::map<int64_t, DictGroup> out;
  if (!has_dict_table(db)) return out;
  if (has_group_dict_table(db)) {
    for (const auto& r : db.query("select chooser_key, dict_id, previous_dict_id from "
                                  "_zstd_group_dicts where chooser_key is not null")) {
      // The query leaves out NULL keys, so r[0] can be dereferenced. The two ids may be NULL and
      // are tested.
      if (r[1]) out.try_emplace(to_int(r[1]), DictGroup{*r[0], "current"});
      if (r[2]) out.try_emplace(to_int(r[2]), DictGroup{*r[0], "previous"});
    }
  }
  for (const auto& r : db.query("select id, chooser_key from _zstd_dicts where chooser_key is "
                                "not null and id > 0")) {
    out.try_emplace(to_int(r[0]), DictGroup{*r[1], "first"});
  }
  // Comes last, to catch replaced dictionaries that have no key and that no group record names any
  // more. Only the values compressed with them still show their group.
  for (const ColumnStatus& s : statuses) {
    for (const GroupStatus& g : s.groups) {
      if (!g.key) continue;
      for (int64_t id : g.dict_ids) out.try_emplace(id, DictGroup{*g.key, "earlier"});
    }
  }
  return out;
}

// "first" has no test of its own, so any role not named here gets its text.
std::string role_text(const std::string& role) {
  if (role == "current") return "its current dictionary since retraining";
  if (role == "previous") return "replaced by retraining, still compared with its current one";
  if (role == "earlier") return "replaced by retraining, still used by earlier rows";
  return "its first dictionary";
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes one column's object from the finished status alone and asks the database nothing, so a
// failed query cannot leave the object half written.
void write_json(JsonWriter& w, const Compressed& c, const ColumnStatus& s, int64_t now) {
  // The length is passed along, so a text with a zero byte in it is written whole.
  const auto text = [&w](const std::string& t) {
    w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
  };
  const auto counts = [&w](const Counts& n) {
    w.Key("rows");
    w.Int64(n.rows);
    w.Key("pending");
    w.Int64(n.pending);
    w.Key("bytes_before");
    w.Int64(n.before);
    w.Key("bytes_after");
    w.Int64(n.after);
    w.Key("ratio");
    // JSON has no value for a division by zero, so an empty column or group gets null.
    if (n.after > 0) {
      w.Double(static_cast<double>(n.before) / static_cast<double>(n.after));
    } else {
      w.Null();
    }
  };
  w.StartObject();
  w.Key("table");
  text(c.table);
  w.Key("column");
  text(c.column);
  // The key is present only when there is a problem, so a script can test for its presence.
  if (!s.problem.empty()) {
    w.Key("problem");
    text(s.problem);
  }
  counts(s);
  w.Key("groups");
  w.StartArray();
  for (const GroupStatus& g : s.groups) {
    w.StartObject();
    w.Key("key");
    if (g.key) {
      text(*g.key);
    } else {
      w.Null();
    }
    counts(g);
    w.Key("dictionary");
    if (g.dict) {
      w.StartObject();
      w.Key("id");
      w.Int64(g.dict->id);
      w.Key("bytes");
      w.Int64(g.dict->bytes);
      w.Key("trained_at");
      if (g.dict->trained_at) {
        w.Int64(*g.dict->trained_at);
      } else {
        w.Null();
      }
      w.Key("age_seconds");
      // Null together with trained_at, and held at 0 or above as in the text output.
      if (g.dict->trained_at) {
        w.Int64(std::max<int64_t>(now - *g.dict->trained_at, 0));
      } else {
        w.Null();
      }
      w.EndObject();
    } else {
      w.Null();
    }
    w.Key("drift_suspected");
    if (g.drift_unknown) {
      w.Null();
    } else {
      w.Bool(g.drift_suspected);
    }
    if (!g.problems.empty()) {
      w.Key("problems");
      w.StartArray();
      for (const std::string& problem : g.problems) text(problem);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

int run_status(const Options& o) {
  Database db(o.database, o.busy_timeout_ms);
  auto columns = compressed_columns(db);
  // Read once, so that the ages of all dictionaries are measured from the same moment.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  rapidjson::StringBuffer buffer;
  JsonWriter json(buffer);
  // The document is opened even when there are no columns: a script then gets empty lists, where
  // the text output prints one sentence and stops.
  if (o.json) {
    json.StartObject();
    json.Key("columns");
    json.StartArray();
  } else if (columns.empty()) {
    std::printf("no compressed columns in %s\n", o.database.c_str());
    return 0;
  }
  // One column that cannot be read does not hide the others.
  bool failed = false;
  std::vector<ColumnStatus> statuses;
  for (const auto& c : columns) {
    try {
      // If column_status throws, nothing is added to statuses. The reference holds for this pass
      // only, as the next emplace_back may move the elements.
      const ColumnStatus& s = statuses.emplace_back(column_status(db, o, c));
      if (o.json) {
        write_json(json, c, s, now);
      } else {
        print_text(db, o, c, s, now);
      }
      // A warning: the rest is shown, and the exit code stays that of a
      // status that could be read.
      for (const GroupStatus& g : s.groups) {
        for (const std::string& problem : g.problems) {
          // Standard output is buffered apart from standard error, so it is flushed first to keep
          // the warning after the column it belongs to.
          std::fflush(stdout);
          std::fprintf(stderr, "rowpack: warning: %s\n", problem.c_str());
        }
      }
    } catch (const Failure& f) {
      std::fflush(stdout);
      std::fprintf(stderr, "rowpack: %s.%s: %s\n", c.table.c_str(), c.column.c_str(),
                   f.message.c_str());
      // Remembered for the exit code, while the loop goes on with the next column.
      failed = true;
    }
  }
  // Stays empty when the table does not exist, so JSON lists no dictionaries and the text leaves
  // the section out.
  std::vector<Database::Row> dicts;
  if (has_dict_table(db)) {
    dicts =
        db.query("select id, chooser_key, length(dict) from _zstd_dicts where id > 0 order by id");
  }
  const std::map<int64_t, DictGroup> groups = dictionary_groups(db, statuses);
  // Returns a pointer into groups, which is const and outlives each use, or null when no group
  // claims the id.
  const auto group_of = [&groups](int64_t id) -> const DictGroup* {
    const auto it = groups.find(id);
    return it == groups.end() ? nullptr : &it->second;
  };
  if (o.json) {
    json.EndArray();
    json.Key("dictionaries");
    json.StartArray();
    for (auto& d : dicts) {
      const int64_t id = to_int(d[0]);
      json.StartObject();
      json.Key("id");
      json.Int64(id);
      json.Key("key");
      if (d[1]) {
        json.String(d[1]->data(), static_cast<rapidjson::SizeType>(d[1]->size()));
      } else {
        json.Null();
      }
      json.Key("bytes");
      json.Int64(to_int(d[2]));
      const DictGroup* g = group_of(id);
      json.Key("group");
      if (g != nullptr) {
        json.String(g->key.data(), static_cast<rapidjson::SizeType>(g->key.size()));
      } else if (d[1]) {
        json.String(d[1]->data(), static_cast<rapidjson::SizeType>(d[1]->size()));
      } else {
        json.Null();
      }
      json.Key("role");
      // With neither a group nor a key of its own, a dictionary is listed as unused.
      const std::string role = g != nullptr ? g->role : d[1] ? "first" : "unused";
      json.String(role.data(), static_cast<rapidjson::SizeType>(role.size()));
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    // Printed in one go after the last object is closed, so standard output gets the whole
    // document or none of it.
    std::printf("%s\n", buffer.GetString());
  } else if (has_dict_table(db)) {
    std::printf("dictionaries: %zu\n", dicts.size());
    for (auto& d : dicts) {
      std::printf("  id %s  key %s  %s", d[0]->c_str(), d[1] ? d[1]->c_str() : "(none)",
                  human_bytes(static_cast<double>(to_int(d[2]))).c_str());
      // A keyed dictionary names its group by its key; a retrained one has
      // none, and is named by the group that uses it.
      const DictGroup* g = group_of(to_int(d[0]));
      // Says nothing when the key already tells it all. A keyed dictionary that retraining
      // replaced is "previous", not "first", so its role is still printed.
      if (g != nullptr && !(d[1] && *d[1] == g->key && g->role == "first")) {
        std::printf("  group '%s', %s", g->key.c_str(), role_text(g->role).c_str());
      } else if (g == nullptr && !d[1]) {
        std::printf("  no group: no value uses it");
      }
      std::printf("\n");
    }
  }
  // One unreadable column is enough for the failure code, though the others were shown. Warnings
  // about single fields do not change it.
  return failed ? kExitFailure : 0;
}

}  // namespace rowpack::cli
