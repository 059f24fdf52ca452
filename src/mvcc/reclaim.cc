#include "mvcc/reclaim.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "sys/env_config.h"
#include "sys/thread_annotations.h"

namespace tarnwick {
namespace {

constexpr size_t kMaxPending = 64;

struct RetireQueue {
  Mutex mu;
  std::condition_variable cv;  // waits on mu
  std::deque<RetiredGeneration> items TW_GUARDED_BY(mu);
};

// Process-wide, never destroyed: the reclaimer thread may outlive static
// destruction at exit.
RetireQueue* RETIRE_QUEUE = nullptr;
std::atomic<bool> RECLAIMER_STARTED{false};
std::once_flag queue_once;

bool defer_reclaim_enabled() {
  static const bool enabled = config::defer_reclaim();
  return enabled;
}

void reclaimer_loop() {
  // Linux keeps 15 bytes of a thread name; a longer one is refused outright.
  pthread_setname_np(pthread_self(), std::string("tarnwick-reclaim").substr(0, 15).c_str());
  for (;;) {
    std::deque<RetiredGeneration> taken;
    {
      RetireQueue& q = *RETIRE_QUEUE;
      MutexLock lock(q.mu);
      // The predicate runs with q.mu held (the wait retakes it first).
      q.cv.wait(lock.native(), [&q]() TW_REQUIRES(q.mu) { return !q.items.empty(); });
      taken.swap(q.items);
    }
    while (!taken.empty()) taken.pop_front();  // release in queued order
  }
}

// A forked child has the queue but not the thread: start over with a fresh
// queue (the old one may be locked by a thread that no longer exists; it is
// leaked on purpose) and let the next retirement spawn a new reclaimer.
void after_fork_child() {
  if (RETIRE_QUEUE != nullptr) RETIRE_QUEUE = new RetireQueue();
  RECLAIMER_STARTED.store(false);
}

void init_queue() {
  RETIRE_QUEUE = new RetireQueue();
  pthread_atfork(nullptr, nullptr, after_fork_child);
}

}  // namespace

void retire(RetiredGeneration generation) {
  if (!defer_reclaim_enabled()) return;  // released here, on return
  std::call_once(queue_once, init_queue);
  const bool was_started = RECLAIMER_STARTED.exchange(true);
  {
    RetireQueue& q = *RETIRE_QUEUE;
    MutexLock lock(q.mu);
    if (q.items.size() >= kMaxPending) {
      lock.unlock();
      return;  // the reclaimer fell behind: release inline
    }
    q.items.push_back(std::move(generation));
  }
  RETIRE_QUEUE->cv.notify_one();
  if (!was_started) {
    try {
      std::thread(reclaimer_loop).detach();
    } catch (...) {
      // Not reported: later retirements fill the bounded queue and then
      // release inline.
    }
  }
}

size_t retire_queue_length() {
  if (RETIRE_QUEUE == nullptr) return 0;
  RetireQueue& q = *RETIRE_QUEUE;
  MutexLock lock(q.mu);
  return q.items.size();
}

bool reclaimer_started() { return RECLAIMER_STARTED.load(); }

}  // namespace tarnwick
