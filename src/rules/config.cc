#include "rules/config.h"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>

namespace rowpack {
namespace {

constexpr std::string_view kRecordName = "struct TransparentCompressConfig";
constexpr size_t kRequiredFields = 4;
constexpr size_t kFieldCount = 11;
// The array form keeps its eight positions; later fields are named only.
constexpr size_t kArrayFieldCount = 8;

enum class FieldKind { Text, I8, I64, F32 };

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
};

// Declaration order: the array form takes its values in this order, and the
// required fields are checked for in it.
constexpr std::array<FieldSpec, kFieldCount> kFields{{
    {"table", FieldKind::Text},
    {"column", FieldKind::Text},
    {"compression_level", FieldKind::I8},
    {"dict_chooser", FieldKind::Text},
    {"min_dict_size_bytes_for_training", FieldKind::I64},
    {"dict_size_ratio", FieldKind::F32},
    {"train_dict_samples_ratio", FieldKind::F32},
    {"incremental_compression_step_bytes", FieldKind::I64},
    {"max_dict_size_bytes", FieldKind::I64},
    {"drift_threshold", FieldKind::F32},
    {"recompress_min_gain", FieldKind::F32},
}};

std::string_view expected_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "a string";
    case FieldKind::I8: return "i8";
    case FieldKind::I64: return "i64";
    case FieldKind::F32: return "f32";
  }
  return "a string";
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The nearest 32-bit float, as IEEE rounding gives it: past the float range
// (where a C++ conversion is undefined) the largest float up to half a unit
// above it, infinity beyond.
float nearest_float(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  const double rounds_to_infinity = kMax + 0x1p103;  // half a unit in the last place
  if (d >= rounds_to_infinity) return std::numeric_limits<float>::infinity();
  if (d <= -rounds_to_infinity) return -std::numeric_limits<float>::infinity();
  if (d > kMax) return std::numeric_limits<float>::max();
  if (d < -kMax) return std::numeric_limits<float>::lowest();
  return static_cast<float>(d);
}

// A double printed so that it still reads as a floating-point number: 10.0,
// not 10.
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Positions are reported as "line {line} column {column}": the line is
// 1-based, and the column counts the bytes of that line up to and including
// the last byte the reader had consumed when it found the problem. For a value
// of the wrong type that is the value's last byte, for a syntax error the
// unexpected byte itself, and at the end of the input the last byte of the
// text (column 0 when the text ends with a line feed).
std::string at_position(std::string_view text, size_t end) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < end && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, end - line_start);
}

// Builds the record from the reader's events. Only the values directly inside
// the top-level object or array are looked at; everything nested deeper
// belongs to an ignored key (or to an array that is too long anyway).
class ConfigHandler {
 public:
  using Ch = char;

  ConfigHandler(std::string_view text, const rapidjson::MemoryStream& stream)
      : text_(text), stream_(stream) {}

  bool Null() { return scalar(Found{"null"}); }
  bool Bool(bool b) { return scalar(Found{fmt::format("boolean `{}`", b)}); }
  bool Int(int i) { return integer(i); }
  bool Uint(unsigned u) { return integer(u); }
  bool Int64(int64_t i) { return integer(i); }
  bool Uint64(uint64_t u) {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      Found f{fmt::format("integer `{}`", u)};
      f.integer_out_of_i64 = true;
      f.number = static_cast<double>(u);
      return scalar(std::move(f));
    }
    return integer(static_cast<int64_t>(u));
  }
  bool Double(double d) {
    // The reader also reports integers beyond the 64-bit range as doubles;
    // the text tells them apart from numbers with a fraction or exponent.
    std::string_view raw = number_text();
    if (raw.find_first_of(".eE") == std::string_view::npos) {
      Found f{fmt::format("integer `{}`", raw)};
      f.integer_out_of_i64 = true;
      f.number = d;
      return scalar(std::move(f));
    }
    // The reader's own conversion is not trusted: rapidjson 1.1.0 turns a
    // zero with a large exponent (0e111) into infinity, and its precise path
    // relies on undefined behaviour for a zero significand. from_chars is
    // correctly rounded and ignores the locale.
    double value = d;
    const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    if (ec != std::errc() || end != raw.data() + raw.size()) value = d;
    Found f{fmt::format("floating point `{}`", float_text(value))};
    f.number = value;
    return scalar(std::move(f));
  }
  bool RawNumber(const Ch*, rapidjson::SizeType, bool) { return true; }  // not requested
  bool String(const Ch* s, rapidjson::SizeType length, bool) {
    std::string_view value(s, length);
    Found f{fmt::format("string {:?}", value)};
    f.text = value;
    return scalar(std::move(f));
  }

  bool StartObject() { return open('o'); }
  bool StartArray() { return open('a'); }
  bool Key(const Ch* s, rapidjson::SizeType length, bool) {
    if (stack_.size() != 1) return true;
    std::string_view key(s, length);
    pending_ = std::nullopt;
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (kFields[i].name == key) {
        if (seen_[i]) return fail(fmt::format("duplicate field `{}`", key));
        seen_[i] = true;
        pending_ = i;
      }
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    bool top = stack_.size() == 1;
    stack_.pop_back();
    if (!top) return true;
    for (size_t i = 0; i < kRequiredFields; ++i) {
      if (!seen_[i]) return fail_at_bracket(fmt::format("missing field `{}`", kFields[i].name));
    }
    return true;
  }
  bool EndArray(rapidjson::SizeType count) {
    bool top = stack_.size() == 1;
    stack_.pop_back();
    if (!top) return true;
    if (count < kRequiredFields) {
      return fail_at_bracket(fmt::format("invalid length {}, expected {} with at least {} elements",
                                         count, kRecordName, kRequiredFields));
    }
    if (count > kArrayFieldCount) {
      return fail_at_bracket(fmt::format("invalid length {}, expected {} with at most {} elements",
                                         count, kRecordName, kArrayFieldCount));
    }
    return true;
  }

  // What an unexpected end of input was in the middle of.
  std::string_view open_container() const {
    if (stack_.empty()) return "a value";
    return stack_.back() == 'o' ? "an object" : "an array";
  }
  const std::optional<std::string>& error() const { return error_; }
  TransparentCompressConfig& config() { return config_; }

 private:
  struct Found {
    explicit Found(std::string what) : description(std::move(what)) {}
    std::string description;  // "integer `5`", "string \"19\"", "map", ...
    std::optional<int64_t> integer;
    bool integer_out_of_i64 = false;
    std::optional<double> number;
    std::optional<std::string_view> text;
  };

  bool integer(int64_t v) {
    Found f{fmt::format("integer `{}`", v)};
    f.integer = v;
    f.number = static_cast<double>(v);
    return scalar(std::move(f));
  }

  // The text of the number token that ends at the current position.
  std::string_view number_text() const {
    size_t end = stream_.Tell();
    size_t begin = end;
    while (begin > 0 && is_number_char(text_[begin - 1])) --begin;
    return text_.substr(begin, end - begin);
  }

  bool fail(const std::string& cause) { return fail_at(cause, stream_.Tell()); }
  bool fail_at(const std::string& cause, size_t end) {
    error_ = cause + at_position(text_, end);
    return false;
  }
  // The reader reports a bracket before it moves past it; a problem found
  // there still counts the bracket as read.
  bool fail_at_bracket(const std::string& cause) {
    size_t end = stream_.Tell();
    if (end < text_.size() && std::string_view("{}[]").find(text_[end]) != std::string_view::npos) {
      ++end;
    }
    return fail_at(cause, end);
  }

  // The field that a value at the top level of the object or array fills,
  // or nullopt when the value is ignored.
  std::optional<size_t> target_field() {
    if (stack_.back() == 'o') {
      auto field = pending_;
      pending_ = std::nullopt;
      return field;
    }
    size_t index = array_values_++;
    if (index < kArrayFieldCount) return index;
    return std::nullopt;
  }

  bool open(char kind) {
    if (stack_.empty()) {
      stack_.push_back(kind);
      return true;
    }
    if (stack_.size() == 1) {
      if (auto field = target_field()) {
        return fail_at_bracket(fmt::format("invalid type: {}, expected {}",
                                           kind == 'o' ? "map" : "sequence",
                                           expected_name(kFields[*field].kind)));
      }
    }
    stack_.push_back(kind);
    return true;
  }

  bool scalar(Found found) {
    if (stack_.empty()) {
      return fail(fmt::format("invalid type: {}, expected {}", found.description, kRecordName));
    }
    if (stack_.size() != 1) return true;
    auto field = target_field();
    if (!field) return true;
    return assign(*field, found);
  }

  bool assign(size_t field, const Found& found) {
    const FieldKind kind = kFields[field].kind;
    auto wrong_type = [&] {
      return fail(
          fmt::format("invalid type: {}, expected {}", found.description, expected_name(kind)));
    };
    auto out_of_range = [&] {
      return fail(
          fmt::format("invalid value: {}, expected {}", found.description, expected_name(kind)));
    };
    switch (kind) {
      case FieldKind::Text: {
        if (!found.text) return wrong_type();
        std::string& target = field == 0   ? config_.table
                              : field == 1 ? config_.column
                                           : config_.dict_chooser;
        target.assign(*found.text);
        return true;
      }
      case FieldKind::I8: {
        if (found.integer_out_of_i64) return out_of_range();
        if (!found.integer) return wrong_type();
        if (*found.integer < std::numeric_limits<int8_t>::min() ||
            *found.integer > std::numeric_limits<int8_t>::max()) {
          return out_of_range();
        }
        config_.compression_level = static_cast<int8_t>(*found.integer);
        return true;
      }
      case FieldKind::I64: {
        if (found.integer_out_of_i64) return out_of_range();
        if (!found.integer) return wrong_type();
        if (field == 4) config_.min_dict_size_bytes_for_training = *found.integer;
        if (field == 7) config_.incremental_compression_step_bytes = *found.integer;
        if (field == 8) config_.max_dict_size_bytes = *found.integer;
        return true;
      }
      case FieldKind::F32: {
        if (!found.number) return wrong_type();
        float value = nearest_float(*found.number);
        if (field == 5) config_.dict_size_ratio = value;
        if (field == 6) config_.train_dict_samples_ratio = value;
        if (field == 9) config_.drift_threshold = value;
        if (field == 10) config_.recompress_min_gain = value;
        return true;
      }
    }
    return wrong_type();
  }

  std::string_view text_;
  const rapidjson::MemoryStream& stream_;
  std::string stack_;  // 'o' or 'a' per open container, outermost first
  std::array<bool, kFieldCount> seen_{};
  std::optional<size_t> pending_;  // field named by the last top-level key
  size_t array_values_ = 0;
  std::optional<std::string> error_;
  TransparentCompressConfig config_;
};

std::string_view syntax_message(rapidjson::ParseErrorCode code, unsigned char offending) {
  using namespace rapidjson;
  const bool in_string =
      code == kParseErrorStringEscapeInvalid || code == kParseErrorStringInvalidEncoding;
  if (in_string && offending < 0x20) return "control character in string";
  switch (code) {
    case kParseErrorDocumentRootNotSingular: return "trailing characters";
    case kParseErrorDocumentEmpty:
    case kParseErrorValueInvalid: return "expected value";
    case kParseErrorObjectMissName: return "key must be a string";
    case kParseErrorObjectMissColon: return "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket: return "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket: return "expected `,` or `]`";
    case kParseErrorStringUnicodeEscapeInvalidHex: return "invalid hex digit in \\u escape";
    case kParseErrorStringUnicodeSurrogateInvalid: return "invalid surrogate pair in string";
    case kParseErrorStringEscapeInvalid: return "invalid escape in string";
    case kParseErrorStringMissQuotationMark: return "missing closing quotation mark in string";
    case kParseErrorStringInvalidEncoding: return "invalid UTF-8 in string";
    case kParseErrorNumberTooBig: return "number out of range";
    case kParseErrorNumberMissFraction: return "invalid number: no digit after the decimal point";
    case kParseErrorNumberMissExponent: return "invalid number: no digit in the exponent";
    default: return GetParseError_En(code);
  }
}

bool is_string_error(rapidjson::ParseErrorCode code) {
  using namespace rapidjson;
  return code == kParseErrorStringMissQuotationMark || code == kParseErrorStringEscapeInvalid ||
         code == kParseErrorStringUnicodeEscapeInvalidHex ||
         code == kParseErrorStringUnicodeSurrogateInvalid ||
         code == kParseErrorStringInvalidEncoding;
}

bool is_number_error(rapidjson::ParseErrorCode code) {
  using namespace rapidjson;
  return code == kParseErrorNumberMissFraction || code == kParseErrorNumberMissExponent;
}

}  // namespace

Result<TransparentCompressConfig> parse_config(std::string_view json) {
  // Iterative, so that deeply nested values under ignored keys cannot exhaust
  // the caller's stack. Fractions are converted again from their text (see
  // ConfigHandler::Double), so the reader's quick conversion is enough.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
  rapidjson::MemoryStream stream(json.data(), json.size());
  ConfigHandler handler(json, stream);
  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorTermination && handler.error()) {
      return Error(*handler.error());
    }
    const size_t offset = result.Offset();
    if (offset >= json.size()) {
      std::string_view inside = handler.open_container();
      if (is_string_error(result.Code())) inside = "a string";
      if (is_number_error(result.Code())) inside = "a number";
      return Error(fmt::format("unexpected end of input while parsing {}", inside) +
                   at_position(json, json.size()));
    }
    // The unexpected byte counts as consumed.
    return Error(
        std::string(syntax_message(result.Code(), static_cast<unsigned char>(json[offset]))) +
        at_position(json, offset + 1));
  }
  // The stream ends at a NUL byte just like at the end of the text, so a NUL
  // after the value stops the reader early: whatever follows is still text
  // after the value.
  if (stream.Tell() < json.size()) {
    return Error("trailing characters" + at_position(json, stream.Tell() + 1));
  }
  return std::move(handler.config());
}

}  // namespace rowpack
