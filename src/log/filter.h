// Which log records get written, as configured by the text of ROWPACK_LOG:
// "directive,directive/regex", each directive "level", "target",
// "target=" or "target=level". Parsing is pure and reports its complaints as
// text, so the caller decides where they go (standard error, at once).
#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace rowpack::log {

// "off", "error", "warn", "info", "debug", "trace" in any letter case.
std::optional<Level> parse_level(std::string_view word);

struct Directive {
  // Target prefix; none means every target.
  std::optional<std::string> target;
  Level level = Level::Off;

  bool operator==(const Directive&) const = default;
};

class Filter {
 public:
  Filter(std::vector<Directive> directives, std::unique_ptr<const RE2> regex);

  // Directives in order of first appearance (a later one for the same target
  // took the earlier one's place). Never empty.
  const std::vector<Directive>& directives() const { return directives_; }
  const RE2* regex() const { return regex_.get(); }

  // Highest level any directive admits.
  Level max_level() const;

  // The directive with the longest prefix of `target` decides by level; the
  // regular expression, if any, must then match somewhere in `message`.
  bool admits(Level level, std::string_view target, std::string_view message) const;

 private:
  std::vector<Directive> directives_;
  std::unique_ptr<const RE2> regex_;
};

struct ParsedFilter {
  Filter filter;
  // Complete lines, each ending in "\n", in the order they arose.
  std::vector<std::string> warnings;
};

// Never fails: bad pieces are skipped with a warning, and a text without any
// usable directive admits errors on every target.
ParsedFilter parse_filter(std::string_view spec);

}  // namespace rowpack::log
