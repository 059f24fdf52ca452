// Clang thread-safety annotations, and the annotated mutex types they need.
//
// Under clang the macros expand to the analysis attributes, so a build with
// -Wthread-safety checks that every member marked TW_GUARDED_BY(mu) is read
// and written only with `mu` held, and that TW_REQUIRES(mu) functions are
// called with it held. Under g++ they expand to nothing.
//
// The analysis only knows lock types that carry the capability attribute;
// libstdc++'s std::mutex does not. `Mutex` wraps std::mutex with the
// annotations, and `MutexLock` is its scoped holder (use it instead of
// std::lock_guard / std::unique_lock, which the analysis cannot see).
// A condition variable waits through MutexLock::native(): the wait releases
// and retakes the mutex inside one call, so the lock is held again whenever
// the analysis assumes it is.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TW_THREAD_ANNOTATION(x)
#endif

#define TW_CAPABILITY(x) TW_THREAD_ANNOTATION(capability(x))
#define TW_SCOPED_CAPABILITY TW_THREAD_ANNOTATION(scoped_lockable)
#define TW_GUARDED_BY(x) TW_THREAD_ANNOTATION(guarded_by(x))
#define TW_PT_GUARDED_BY(x) TW_THREAD_ANNOTATION(pt_guarded_by(x))
#define TW_ACQUIRED_BEFORE(...) TW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TW_ACQUIRED_AFTER(...) TW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TW_REQUIRES(...) TW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TW_REQUIRES_SHARED(...) TW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TW_ACQUIRE(...) TW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TW_ACQUIRE_SHARED(...) TW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TW_RELEASE(...) TW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TW_RELEASE_SHARED(...) TW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TW_TRY_ACQUIRE(...) TW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TW_TRY_ACQUIRE_SHARED(...) TW_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define TW_EXCLUDES(...) TW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TW_ASSERT_CAPABILITY(x) TW_THREAD_ANNOTATION(assert_capability(x))
#define TW_RETURN_CAPABILITY(x) TW_THREAD_ANNOTATION(lock_returned(x))
#define TW_NO_THREAD_SAFETY_ANALYSIS TW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tarnwick {

// std::mutex with the capability attribute. Same size and behaviour; not
// copyable or movable.
class TW_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TW_ACQUIRE() { mu_.lock(); }
  void unlock() TW_RELEASE() { mu_.unlock(); }
  bool try_lock() TW_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The wrapped mutex, for MutexLock only.
  std::mutex& native() TW_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope (or until unlock()). native() gives the
// std::unique_lock a std::condition_variable waits on.
class TW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TW_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() TW_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases early; the destructor then does nothing.
  void unlock() TW_RELEASE() { lock_.unlock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// std::shared_mutex with the capability attribute: exclusive for writers,
// shared for readers. Meets the SharedMutex requirements, so
// std::condition_variable_any can wait on it through a holder's native().
class TW_CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() TW_ACQUIRE() { mu_.lock(); }
  void unlock() TW_RELEASE() { mu_.unlock(); }
  bool try_lock() TW_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() TW_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() TW_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() TW_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope (or until unlock()).
class TW_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) TW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterMutexLock() TW_RELEASE() {
    if (held_) mu_.unlock();
  }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

  // Releases early; the destructor then does nothing.
  void unlock() TW_RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared for its scope.
class TW_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) TW_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderMutexLock() TW_RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace tarnwick
