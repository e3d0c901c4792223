#include "maintenance/maintenance_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "sqlite/api.h"

namespace rowpack::maintenance {
namespace {

// A task that throws on a helper thread fails the batch on the calling
// thread, whatever it throws, and the other tasks still run.
TEST(Workers, AThrowingTaskFailsTheBatchOnTheCallingThread) {
  struct Case {
    const char* name;
    void (*fail)();
    std::string message;
    int code;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "out of memory in a compression task",
       SQLITE_NOMEM},
      {"anything else", [] { throw std::runtime_error("bug"); }, "unwinding panic",
       SQLITE_INTERNAL},
  };
  for (const Case& c : cases) {
    for (const unsigned threads : {1U, 3U}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      Workers workers(threads);
      const std::thread::id caller = std::this_thread::get_id();
      std::atomic<int> ran{0};
      std::atomic<bool> failed{false};
      const Status status = workers.run(64, [&](unsigned, size_t) {
        ++ran;
        // Long enough for the helpers to take tasks too.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // With helpers, fail on one of them; alone, on the calling thread.
        if ((threads == 1 || std::this_thread::get_id() != caller) && !failed.exchange(true)) {
          c.fail();
        }
      });
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), c.message);
      EXPECT_EQ(status.error().sqlite_code(), c.code);
      EXPECT_EQ(ran, 64);
      // The workers stay usable for the next batch.
      EXPECT_TRUE(workers.run(8, [](unsigned, size_t) {}).ok());
    }
  }
}

}  // namespace
}  // namespace rowpack::maintenance
