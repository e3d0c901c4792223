/*
 * Writes a command's results to standard output, either as text lines or as one JSON object. The
 * flag text_results, shared by say and say_warning, governs the text side alone. JsonResult does
 * not look at it, so set_text_results(false) has to come before the first say to keep text lines
 * out of the JSON output.
 */
#include "output.h"

#include <cstdarg>
#include <cstdio>

namespace rowpack::cli {

namespace {

bool text_results = true;

rapidjson::SizeType json_size(std::string_view s) {
  return static_cast<rapidjson::SizeType>(s.size());
}

}  // namespace

void set_text_results(bool on) { text_results = on; }

void say(const char* format, ...) {
  if (!text_results) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

void say_warning(const std::string& line) {
  if (text_results) {
    std::printf("%s\n", line.c_str());
  } else {
    std::fprintf(stderr, "rowpack: %s\n", line.c_str());
  }
}

// writer_ is built on buffer_, which therefore has to stay declared before it.
JsonResult::JsonResult(std::string_view command) : writer_(buffer_) {
  writer_.StartObject();
  text("command", command);
}

void JsonResult::key(std::string_view key) { writer_.Key(key.data(), json_size(key)); }

void JsonResult::string(std::string_view value) { writer_.String(value.data(), json_size(value)); }

void JsonResult::text(std::string_view key_name, std::string_view value) {
  key(key_name);
  string(value);
}

void JsonResult::number(std::string_view key_name, int64_t value) {
  key(key_name);
  writer_.Int64(value);
}

void JsonResult::boolean(std::string_view key_name, bool value) {
  key(key_name);
  writer_.Bool(value);
}

// Has to be the last call, made once: it ends the object, and a key written afterwards would no
// longer belong to it.
void JsonResult::print(int exit_code) {
  number("exit_code", exit_code);
  writer_.EndObject();
  std::printf("%s\n", buffer_.GetString());
  std::fflush(stdout);
}

void print_json_failure(std::string_view command, const std::string& message, int exit_code) {
  JsonResult result(command);
  result.text("error", message);
  result.print(exit_code);
}

}  // namespace rowpack::cli
