#include "sys/thread_annotations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace tarnwick {
namespace {

// The holders lock what they say and release exactly once: probing with the
// try_ operations from another thread (a probe on the holding thread would
// be undefined) shows the state after each step.
bool probe_exclusive(SharedMutex& mu) {
  bool got = false;
  std::thread([&] {
    got = mu.try_lock();
    if (got) mu.unlock();
  }).join();
  return got;
}

bool probe_shared(SharedMutex& mu) {
  bool got = false;
  std::thread([&] {
    got = mu.try_lock_shared();
    if (got) mu.unlock_shared();
  }).join();
  return got;
}

TEST(SharedMutexLocks, ReadersShareWritersExclude) {
  SharedMutex mu;
  {
    ReaderMutexLock a(mu);
    ReaderMutexLock b(mu);
    EXPECT_TRUE(probe_shared(mu));
    EXPECT_FALSE(probe_exclusive(mu));
  }
  EXPECT_TRUE(probe_exclusive(mu));
  {
    WriterMutexLock w(mu);
    EXPECT_FALSE(probe_shared(mu));
    EXPECT_FALSE(probe_exclusive(mu));
  }
  EXPECT_TRUE(probe_exclusive(mu));
  EXPECT_TRUE(probe_shared(mu));
}

TEST(SharedMutexLocks, WriterUnlockEarlyReleasesOnce) {
  SharedMutex mu;
  {
    WriterMutexLock w(mu);
    w.unlock();
    EXPECT_TRUE(probe_exclusive(mu));
    // Another holder takes it now; the early-released holder's destructor
    // must not release that one's hold.
    mu.lock();
  }
  EXPECT_FALSE(probe_shared(mu));
  mu.unlock();
  EXPECT_TRUE(probe_exclusive(mu));
}

TEST(MutexLock, ConditionVariableWaitsThroughNative) {
  Mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    MutexLock lock(mu);
    cv.wait(lock.native(), [&] { return ready; });
    woke = true;
  });
  {
    MutexLock lock(mu);
    ready = true;
  }
  cv.notify_one();
  waiter.join();
  EXPECT_TRUE(woke);
  // Released by the waiter's scope.
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace tarnwick
