/*
 * Spreads a batch of indexed tasks over helper threads and the calling thread. run() publishes the
 * batch under the mutex and wakes the helpers; the threads then take indexes from a shared counter
 * until none are left, and run() waits until the last task has finished. The batch fields exist
 * once, so batches must run one at a time.
 */
#include "maintenance/maintenance_workers.h"

#include <new>
#include <utility>

#include "sqlite/api.h"

namespace rowpack::maintenance {

unsigned effective_threads(unsigned requested) {
  if (requested != 0) return requested;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

Workers::Workers(unsigned threads) {
  // The calling thread is worker 0, so 4 threads mean 3 helpers, numbered 1 to 3.
  const unsigned helpers = threads > 1 ? threads - 1 : 0;
  helpers_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      helpers_.emplace_back([this, worker = i + 1] { helper_loop(worker); });
    } catch (...) {
      // No thread or no memory for one: fewer helpers, and the work gets
      // done all the same. Letting it escape would destroy the helpers
      // already running while they are joinable.
      break;
    }
  }
}

Workers::~Workers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

void Workers::run_one(const Task& task, unsigned worker, size_t index) {
  try {
    task(worker, index);
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::current_exception();
  }
}

size_t Workers::drain(unsigned worker) {
  size_t ran = 0;
  std::unique_lock lock(mutex_);
  while (task_ != nullptr && next_ < count_) {
    const size_t index = next_++;
    const Task* task = task_;
    lock.unlock();
    run_one(*task, worker, index);
    ++ran;
    lock.lock();
    // Counted once the task has returned, failed or not, so run() cannot return while a task still
    // uses the caller's data.
    if (++finished_ == count_) done_.notify_all();
  }
  return ran;
}

void Workers::helper_loop(unsigned worker) {
  unsigned long seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The batch number, not the notification, tells of new work, so a helper still busy at the
      // notification does not miss it.
      wake_.wait(lock, [&] { return stopping_ || batch_ != seen; });
      if (stopping_) return;
      seen = batch_;
    }
    drain(worker);
  }
}

Status Workers::run(size_t count, const Task& task) {
  if (count == 0) return ok_status();
  failure_ = nullptr;
  if (helpers_.empty()) {
    for (size_t i = 0; i < count; ++i) run_one(task, 0, i);
  } else {
    {
      std::lock_guard lock(mutex_);
      task_ = &task;
      count_ = count;
      next_ = 0;
      finished_ = 0;
      ++batch_;
    }
    wake_.notify_all();
    drain(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return finished_ == count_; });
    // A helper that wakes late finds null and leaves alone the caller's task, which may be gone by
    // then.
    task_ = nullptr;
  }
  if (!failure_) return ok_status();
  try {
    std::rethrow_exception(std::exchange(failure_, nullptr));
  } catch (const std::bad_alloc&) {
    // As SQLite reports running out: it ends the call.
    return Error("out of memory in a compression task").with_sqlite_code(SQLITE_NOMEM);
  } catch (...) {
    return Error::unwinding_panic().with_sqlite_code(SQLITE_INTERNAL);
  }
}

}  // namespace rowpack::maintenance
