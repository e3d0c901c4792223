// The helper threads of one maintenance call. The calling thread hands out
// a batch of independent tasks and works on it too; the helpers only ever
// run the tasks, so that everything else, the connection above all, stays
// with the calling thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"

namespace rowpack::maintenance {

// Threads wanted by the caller: 0 means one per core.
unsigned effective_threads(unsigned requested);

class Workers {
 public:
  // `threads` counts the calling thread; helpers that the system refuses to
  // start are done without (size() tells how many run).
  explicit Workers(unsigned threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Threads working on a batch, the calling thread included.
  unsigned size() const { return static_cast<unsigned>(helpers_.size()) + 1; }

  // Calls task(worker, index) once for every index below `count`, spread
  // over the threads, and returns when all calls have returned. `worker`
  // (below size()) names the thread making the call, so that each can keep
  // state of its own. A task that throws (out of memory, say) fails the
  // batch: the other tasks still run, and the failure comes back here, on
  // the calling thread, instead of ending the process.
  using Task = std::function<void(unsigned worker, size_t index)>;
  Status run(size_t count, const Task& task);

 private:
  void helper_loop(unsigned worker);
  // Takes indexes until none are left; returns how many it ran.
  size_t drain(unsigned worker);

  // Runs one task, keeping the first failure of the batch.
  void run_one(const Task& task, unsigned worker, size_t index);

  std::mutex mutex_;
  std::exception_ptr failure_;    // the batch's first, under mutex_
  std::condition_variable wake_;  // a batch begins, or the workers end
  std::condition_variable done_;  // the last index of a batch has run
  const Task* task_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
  size_t finished_ = 0;
  unsigned long batch_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace rowpack::maintenance
