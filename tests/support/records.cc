/*
 * Generates test texts and bytes by drawing each variable part from a Mersenne Twister engine. The
 * sequence of draws decides the output, so adding, removing or moving one changes everything
 * generated after it. sample_records seeds its own engine, while the other functions advance the
 * caller's, so repeated calls on one engine go on to new values.
 */
#include "support/records.h"

#include <fmt/format.h>

#include <array>
#include <iterator>

namespace rowpack_test {

namespace {

// Uniform draws from an engine: a number in a closed range, an element of a
// list.
class Draw {
 public:
  explicit Draw(std::mt19937& rng) : rng_(rng) {}

  // Both ends can be drawn, and `lo` must not exceed `hi`.
  int number(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  template <typename List>
  auto pick(const List& list) {
    // The range is closed, hence the minus one. The list must not be empty, or the upper bound
    // would wrap around to the largest size_t.
    return list[std::uniform_int_distribution<size_t>(0, std::size(list) - 1)(rng_)];
  }

 private:
  // A reference, so that draws advance the caller's engine, which must outlive this object.
  std::mt19937& rng_;
};

}  // namespace

std::vector<std::string> sample_records(size_t count, uint32_t seed) {
  static const char* const kSections[] = {"admin", "devel", "libs", "net", "utils", "python"};
  static const char* const kWords[] = {
      "library", "tool",          "daemon", "support", "files",   "runtime",    "bindings",
      "headers", "documentation", "plugin", "parser",  "network", "compression"};
  std::mt19937 rng(seed);
  Draw draw(rng);
  auto word = [&] { return draw.pick(kWords); };
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Kept in a variable because the Description field repeats it. The words tool and files with
    // the number 42 give libtool42-files.
    std::string name = fmt::format("lib{}{}-{}", word(), draw.number(0, 999), word());
    std::string record = fmt::format(
        "Package: {}\nVersion: {}.{}.{}-{}\nInstalled-Size: {}\nMaintainer: Team {} "
        "<team{}@lists.example.org>\nArchitecture: amd64\nDepends: libc6 (>= 2.{}), lib{}{}\n"
        "Section: {}\nPriority: optional\nDescription: {} {} for {}\n",
        name, draw.number(0, 9), draw.number(0, 40), draw.number(0, 20), draw.number(1, 5),
        draw.number(10, 90000), word(), draw.number(1, 300), draw.number(17, 36), word(),
        draw.number(1, 9), draw.pick(kSections), word(), word(), name);
    // Each of these lines starts with a space, which marks it as a continuation of the Description
    // field.
    const int lines = draw.number(2, 6);
    for (int l = 0; l < lines; ++l) {
      record += fmt::format(" This {} provides the {} {} of the {} {}.\n", word(), word(), word(),
                            word(), word());
    }
    // The engine yields 32-bit values, so each 16-digit half begins with eight zeros: 0xdeadbeef
    // becomes 00000000deadbeef.
    record += fmt::format("SHA256: {:016x}{:016x}\n", rng(), rng());
    out.push_back(std::move(record));
  }
  return out;
}

std::string event_document(std::mt19937& rng, int id) {
  static const char* const kCities[] = {"Lisbon",  "Osaka",    "Tromso", "Valparaiso",
                                        "Nairobi", "Winnipeg", "Hobart", "Tbilisi"};
  static const char* const kEvents[] = {"login",     "logout", "purchase",    "refund",
                                        "page_view", "search", "add_to_cart", "password_reset"};
  static const char* const kAgents[] = {"Mozilla/5.0 (X11; Linux x86_64)",
                                        "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "curl/8.4.0",
                                        "okhttp/4.12.0"};
  Draw draw(rng);
  // Doubled braces are fmt's escape for a single one. The score is put together from two integers,
  // so 7 and 5 give 7.05, with no floating-point formatting involved.
  std::string doc =
      fmt::format(R"({{"id":{},"user":"user_{:05d}","email":"user{}@example.org","city":"{}",)"
                  R"("agent":"{}","score":{}.{:02d},"events":[)",
                  id, draw.number(0, 99999), draw.number(0, 9999), draw.pick(kCities),
                  draw.pick(kAgents), draw.number(0, 999), draw.number(0, 99));
  const int events = draw.number(3, 7);
  for (int i = 0; i < events; ++i) {
    // Days stop at 28 so that the date exists in every month. The comma goes before each event but
    // the first, which keeps the array valid JSON.
    doc += fmt::format(
        R"({}{{"ts":"2024-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z","type":"{}","amount":{},)"
        R"("session":"{:08x}","ok":{}}})",
        i ? "," : "", draw.number(1, 12), draw.number(1, 28), draw.number(0, 23),
        draw.number(0, 59), draw.number(0, 59), draw.pick(kEvents), draw.number(0, 5000),
        static_cast<unsigned>(rng()), draw.number(0, 1) ? "true" : "false");
  }
  doc += R"(],"note":")";
  const int words = draw.number(5, 25);
  for (int i = 0; i < words; ++i) {
    // The words hold no quotes or backslashes, so they go into the JSON string without escaping.
    // The note ends with a space.
    doc += fmt::format("{}{} ", draw.pick(kEvents), draw.number(0, 9));
  }
  doc += "\"}";
  return doc;
}

std::string log_text(std::mt19937& rng, size_t size) {
  static const char* const kHosts[] = {"web-01", "web-02", "db-main", "cache-3", "worker-7"};
  static const char* const kServices[] = {"nginx", "postgres", "redis", "cron", "sshd", "app"};
  static const char* const kWords[] = {"request", "completed", "failed",   "retrying", "connection",
                                       "timeout", "user",      "session",  "started",  "stopped",
                                       "cache",   "miss",      "hit",      "latency",  "upstream",
                                       "payload", "accepted",  "rejected", "queue",    "worker",
                                       "backoff", "checkpoint"};
  Draw draw(rng);
  std::string text;
  while (text.size() < size) {
    text +=
        fmt::format("2024-{:02d}-{:02d}T{:02d}:{:02d}:{:02d} {} {}[{}]:", draw.number(1, 12),
                    draw.number(1, 28), draw.number(0, 23), draw.number(0, 59), draw.number(0, 59),
                    draw.pick(kHosts), draw.pick(kServices), draw.number(100, 32000));
    // The count is drawn once, when the loop starts. The space before each word also separates the
    // first one from the colon.
    for (int i = draw.number(4, 10); i > 0; --i) text += fmt::format(" {}", draw.pick(kWords));
    text +=
        fmt::format(" id={:08x} took {}ms\n", static_cast<unsigned>(rng()), draw.number(1, 900));
  }
  // The loop ends only at `size` bytes or more, so this can cut but never pad. A size of zero
  // draws nothing and gives an empty text.
  text.resize(size);
  return text;
}

namespace {
// Three vocabularies; a dictionary trained on one does little for another.
const std::array<std::vector<std::string>, 3> kFlavourWords = {{
    {"alpha", "beta", "gamma", "delta", "service", "request", "latency", "user", "cache", "miss",
     "hit", "error", "timeout", "payload", "region", "eu-west", "status"},
    {"invoice", "customer", "amount", "currency", "EUR", "paid", "overdue", "street", "postcode",
     "Hamburg", "Lisboa", "discount", "tax", "line_item", "quantity"},
    {"sensor", "temperature", "humidity", "kelvin", "reading", "calibrated", "drift", "battery",
     "firmware", "v2.1.7", "gateway", "rssi", "-71dBm", "offline", "uptime"},
}};
}  // namespace

std::string record_text(std::mt19937_64& rng, size_t size, int flavour) {
  // Flavours 0, 1 and 2 pick their own list and 3 wraps around to the first. The unsigned cast
  // keeps the index in range for a negative flavour too.
  const auto& words = kFlavourWords[static_cast<size_t>(flavour) % kFlavourWords.size()];
  std::string out = "{\"id\": " + std::to_string(rng() % 1000000) + ", \"kind\": \"" +
                    words[rng() % words.size()] + "\", \"text\": \"";
  // The 2 stands for the closing quote and brace. The result is therefore never shorter than
  // `size`, and may exceed it by part of the last word and its number, or by the fixed opening
  // when `size` is very small.
  while (out.size() + 2 < size) {
    out += words[rng() % words.size()];
    // About one word in seven is followed by a number instead of a space, and the next word joins
    // on directly, as in cache42miss.
    out += rng() % 7 == 0 ? std::to_string(rng() % 10000) : " ";
  }
  out += "\"}";
  return out;
}

std::string random_bytes(std::mt19937_64& rng, size_t size) {
  std::string out(size, '\0');
  // Takes the low byte of a fresh draw for each character, so the engine advances `size` times.
  for (char& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

}  // namespace rowpack_test
