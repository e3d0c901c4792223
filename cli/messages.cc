/*
 * Turns error chains, sizes, durations and strings into the short texts that users read or paste.
 * The functions keep no state. informative_error is the one with several steps: it cuts the chain
 * at the marker, splits the causes into lines, joins continuation lines to their cause and leaves
 * out links that add nothing. The two size functions share the threshold 1.005, so a change in one
 * usually belongs in the other.
 */
#include "messages.h"

#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

namespace rowpack::cli {

namespace {

constexpr std::string_view kCausedBy = "\n\nCaused by:";

// Yields at least one line: empty text gives one empty line, and a trailing newline gives an empty
// last one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (nl == std::string_view::npos) return lines;
    pos = nl + 1;
  }
}

// "    3: " opens a numbered cause; a continuation line has seven blanks.
bool opens_numbered_cause(std::string_view line) {
  if (line.size() < 7 || line[5] != ':' || line[6] != ' ') return false;
  bool digit_seen = false;
  for (char c : line.substr(0, 5)) {
    if (c >= '0' && c <= '9') {
      digit_seen = true;
    } else if (c != ' ' || digit_seen) {
      // Blanks may only pad on the left: "   12: " passes, "  1 2: " does not.
      return false;
    }
  }
  return digit_seen;
}

std::string_view drop_prefix(std::string_view line, size_t n) {
  // substr throws when it starts past the end, so a line shorter than the prefix becomes empty
  // instead.
  return line.substr(line.size() < n ? line.size() : n);
}

// SQLite's own last link: "Error code {code}: {description}".
bool is_generic_sqlite_link(std::string_view link) {
  constexpr std::string_view kPrefix = "Error code ";
  if (link.substr(0, kPrefix.size()) != kPrefix) return false;
  size_t i = kPrefix.size();
  const size_t digits = i;
  while (i < link.size() && link[i] >= '0' && link[i] <= '9') ++i;
  return i > digits && link.substr(i, 2) == ": ";
}

}  // namespace

std::string informative_error(const std::string& chain) {
  const std::string_view text(chain);
  const size_t at = text.find(kCausedBy);
  if (at == std::string_view::npos) return chain;

  std::vector<std::string> links{std::string(text.substr(0, at))};
  const std::vector<std::string_view> lines = split_lines(text.substr(at + kCausedBy.size() + 1));
  // The first line settles the layout for all: with numbered causes each line loses 7 characters,
  // with a single unnumbered cause 4.
  const bool numbered = !lines.empty() && opens_numbered_cause(lines.front());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0 || (numbered && opens_numbered_cause(lines[i]))) {
      links.emplace_back(drop_prefix(lines[i], numbered ? 7 : 4));
    } else {
      // A message of several lines reads as one on a single output line.
      links.back() += ' ';
      links.back() += drop_prefix(lines[i], numbered ? 7 : 4);
    }
  }

  std::string out;
  // The first cause may be generic and still stay, as it can be all that explains the outer error.
  // The links "outer", "no such table: t", "no such table: t", "Error code 1: SQL logic error"
  // give "outer: no such table: t".
  for (size_t i = 0; i < links.size(); ++i) {
    // The generic link is dropped only below an SQLite message, which it
    // merely classifies.
    if (i > 0 && (links[i] == links[i - 1] || (i > 1 && is_generic_sqlite_link(links[i])))) {
      continue;
    }
    if (!out.empty()) out += ": ";
    out += links[i];
  }
  return out;
}

std::string human_bytes(double bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  int u = 0;
  // 1500000 is divided twice and gives "1.5 MB"; the bound on u keeps the index inside units.
  while (bytes >= 999.5 && u < 4) {  // 999.5 kB prints as 1.00 MB
    bytes /= 1000;
    ++u;
  }
  char buf[32];
  // Three significant digits: "500 kB", "10.5 MB", "1.11 GB".
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.3g %s", bytes, units[u]);
  return buf;
}

std::string size_change(uintmax_t before, uintmax_t after) {
  if (before == 0 || after == 0) return "";
  const double ratio = static_cast<double>(before) / static_cast<double>(after);
  char buf[48];
  // Below 1.005 it would print as "1.00× smaller".
  if (ratio >= 1.005) {
    std::snprintf(buf, sizeof buf, "%.2f\u00d7 smaller", ratio);
  } else {
    std::snprintf(buf, sizeof buf, "no gain: %.2f\u00d7", ratio);
  }
  return buf;
}

std::string size_direction(uintmax_t before, uintmax_t after) {
  if (before == 0 || after == 0) return "";
  char buf[48];
  const double ratio = static_cast<double>(before) / static_cast<double>(after);
  if (ratio >= 1.005) {
    std::snprintf(buf, sizeof buf, "%.2f\u00d7 smaller", ratio);
  } else if (1 / ratio >= 1.005) {
    // From 100 to 172 bytes the ratio is 0.58 and its inverse 1.72 is shown; from 1000 to 1003 the
    // inverse is 1.003, which counts as the same size.
    std::snprintf(buf, sizeof buf, "%.2f\u00d7 larger", 1 / ratio);
  } else {
    return "the same size";
  }
  return buf;
}

std::string duration_text(double seconds) {
  const long long whole = std::llround(seconds);
  char buf[48];
  if (whole < 120) {
    std::snprintf(buf, sizeof buf, "%lld s", whole);
  } else if (whole < 3600) {
    std::snprintf(buf, sizeof buf, "%lld min", (whole + 30) / 60);
  } else {
    // Rounding to minutes comes before the split, so the minute part stays below 60: 7170 s
    // becomes 120 minutes, "2 h 0 min".
    const long long minutes = (whole + 30) / 60;
    std::snprintf(buf, sizeof buf, "%lld h %lld min", minutes / 60, minutes % 60);
  }
  return buf;
}

std::string shell_word(const std::string& s) {
  // An empty string is not plain: without quotes the shell would drop the word altogether.
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789_./-:+,=@%") == std::string::npos;
  if (plain) return s;
  if (s.find('\'') == std::string::npos) return "'" + s + "'";
  // These characters can keep a meaning for a shell inside double quotes, so a word that holds one
  // of them and a single quote falls to the last form.
  if (s.find_first_of("\"$`\\!") == std::string::npos) return "\"" + s + "\"";
  std::string out = "'";
  // Closes the quotes, adds an escaped quote and opens them again: it's $5 becomes 'it'\''s $5'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string sql_string(const std::string& text) {
  std::string out = "'";
  // SQL escapes a quote by doubling it: it's becomes 'it''s'.
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace rowpack::cli
