// Where the command's results go: text lines on standard output, or, with
// --json, one JSON document there instead (the text lines are left out, so
// that a script reads the document alone). Progress and errors go to
// standard error either way.
#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace rowpack::cli {

// Whether say() prints; off while a command answers with JSON.
void set_text_results(bool on);

// A line (or part of one) of the text results, printf-style.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void say(const char* format, ...);

// A warning among the results; with JSON, on standard error instead.
void say_warning(const std::string& line);

// One JSON object: what a command did, its figures and its exit state.
class JsonResult {
 public:
  explicit JsonResult(std::string_view command);

  rapidjson::Writer<rapidjson::StringBuffer>& writer() { return writer_; }
  void text(std::string_view key, std::string_view value);
  void number(std::string_view key, int64_t value);
  void boolean(std::string_view key, bool value);
  void key(std::string_view key);
  void string(std::string_view value);

  // Closes the object with the exit code and prints it on standard output.
  void print(int exit_code);

 private:
  rapidjson::StringBuffer buffer_;
  rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

// What a command that answers with JSON prints when it fails: its error,
// and the exit code.
void print_json_failure(std::string_view command, const std::string& message, int exit_code);

}  // namespace rowpack::cli
