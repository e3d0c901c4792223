/*
 * Turns the filter text into a Filter and decides with it which records pass. parse_filter cuts
 * the text at '/' and ',' into views of the caller's string, and parse_directive sorts each piece
 * into the directive list or the warnings. Targets are copied into the directives, so the finished
 * Filter does not depend on that string. max_level then gives an upper bound for a cheap first
 * test, and admits decides on one record.
 */
#include "log/filter.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.h"

namespace rowpack::log {
namespace {

constexpr std::array<std::pair<std::string_view, Level>, 6> kLevelWords{{
    {"off", Level::Off},
    {"error", Level::Error},
    {"warn", Level::Warn},
    {"info", Level::Info},
    {"debug", Level::Debug},
    {"trace", Level::Trace},
}};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps empty parts, so n separators give n + 1 parts: "a,,b" gives "a", "" and "b". Empty text
// gives one empty part, which is why parse_filter can read parts[0] unchecked.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string invalid_spec_warning(std::string_view what) {
  return "warning: invalid logging spec '" + std::string(what) + "', ignoring it\n";
}

// Keeps the position of the first directive for a target, so a later one
// only changes the level.
void add_directive(std::vector<Directive>& directives, Directive directive) {
  auto same = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.target == directive.target; });
  if (same != directives.end()) {
    *same = std::move(directive);
  } else {
    directives.push_back(std::move(directive));
  }
}

// One comma-separated, trimmed piece. Only the level word is trimmed again:
// "target =debug" names the target "target ".
void parse_directive(std::string_view piece, std::vector<Directive>& directives,
                     std::vector<std::string>& warnings) {
  std::vector<std::string_view> sides = split(piece, '=');
  if (sides.size() > 2) {
    warnings.push_back(invalid_spec_warning(piece));
    return;
  }
  // Without '=', a word that parse_level does not know is a target: "debug" sets every target to
  // Debug, "rowpack::dict" lets that prefix through up to Trace.
  if (sides.size() == 1) {
    if (auto level = parse_level(piece)) {
      add_directive(directives, Directive{std::nullopt, *level});
    } else {
      add_directive(directives, Directive{std::string(piece), Level::Trace});
    }
    return;
  }
  std::string_view target = sides[0];
  std::string_view word = trim(sides[1]);
  if (word.empty()) {
    add_directive(directives, Directive{std::string(target), Level::Trace});
  } else if (auto level = parse_level(word)) {
    add_directive(directives, Directive{std::string(target), *level});
  } else {
    warnings.push_back(invalid_spec_warning(word));
  }
}

}  // namespace

std::optional<Level> parse_level(std::string_view word) {
  for (const auto& [name, level] : kLevelWords) {
    if (equal_ignoring_ascii_case(word, name)) return level;
  }
  return std::nullopt;
}

Filter::Filter(std::vector<Directive> directives, std::unique_ptr<const RE2> regex)
    : directives_(std::move(directives)), regex_(std::move(regex)) {
  if (directives_.empty()) directives_.push_back(Directive{std::nullopt, Level::Error});
}

Level Filter::max_level() const {
  // Targets and the regular expression are left out, so a record within this level can still be
  // refused by admits.
  Level highest = Level::Off;
  for (const Directive& d : directives_) highest = std::max(highest, d.level);
  return highest;
}

bool Filter::admits(Level level, std::string_view target, std::string_view message) const {
  const Directive* best = nullptr;
  size_t best_length = 0;
  for (const Directive& d : directives_) {
    size_t length = d.target ? d.target->size() : 0;
    if (d.target && !target.starts_with(*d.target)) continue;
    // With "info,rowpack::dict_training=debug", a Debug record for rowpack::dict_training meets
    // the longer prefix and passes; for rowpack::transparent only "info" applies, and 4 > 3
    // refuses it. On equal length the later directive wins, as between "info" and "=debug", whose
    // empty target also matches everything.
    if (best == nullptr || length >= best_length) {
      best = &d;
      best_length = length;
    }
  }
  // A target that no directive matches is refused at every level, errors included.
  if (best == nullptr || level > best->level) return false;
  if (regex_ != nullptr &&
      !RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *regex_)) {
    return false;
  }
  return true;
}

ParsedFilter parse_filter(std::string_view spec) {
  std::vector<std::string> warnings;
  std::vector<std::string_view> parts = split(spec, '/');
  // The first '/' ends the directives, so the expression cannot contain one: "info/a/b" has three
  // parts and is dropped whole, its "info" too.
  if (parts.size() > 2) {
    warnings.push_back("warning: invalid logging spec '" + std::string(spec) +
                       "', ignoring it (too many '/'s)\n");
    return ParsedFilter{Filter({}, nullptr), std::move(warnings)};
  }

  std::vector<Directive> directives;
  for (std::string_view raw : split(parts[0], ',')) {
    std::string_view piece = trim(raw);
    if (!piece.empty()) parse_directive(piece, directives, warnings);
  }

  std::unique_ptr<const RE2> regex;
  // The expression is not trimmed, so spaces around it belong to the pattern. "info/" gives an
  // empty one, which matches every message.
  if (parts.size() == 2) {
    RE2::Options options;
    options.set_log_errors(false);  // the one warning line below says it
    auto compiled =
        std::make_unique<RE2>(re2::StringPiece(parts[1].data(), parts[1].size()), options);
    if (compiled->ok()) {
      regex = std::move(compiled);
    } else {
      // regex stays null here, so the directives alone decide.
      warnings.push_back("warning: invalid regex filter - " + compiled->error() + "\n");
    }
  }
  return ParsedFilter{Filter(std::move(directives), std::move(regex)), std::move(warnings)};
}

}  // namespace rowpack::log
