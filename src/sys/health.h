// A handle's health and log-sync clock: small leaf-locked values shared by
// the handle, its log helpers and the background flusher through shared
// pointers. Their locks are leaves of the lock order: nothing else is taken
// while one of them is held.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "sys/thread_annotations.h"

namespace tarnwick {

// The poison reason; absent while the handle is healthy. Once set it is never
// cleared for the life of the handle, and the first reason wins.
struct PoisonSlot {
  mutable Mutex mu;
  std::optional<std::string> reason TW_GUARDED_BY(mu);

  void set(std::string why) {
    MutexLock g(mu);
    if (!reason) reason = std::move(why);
  }
  std::optional<std::string> get() const {
    MutexLock g(mu);
    return reason;
  }
};

using MonoTime = std::chrono::steady_clock::time_point;

// When the log was last forced to stable storage (monotonic clock).
struct LastWalSync {
  SharedMutex mu;
  MonoTime at TW_GUARDED_BY(mu);

  MonoTime get() {
    ReaderMutexLock g(mu);
    return at;
  }
  void set(MonoTime t) {
    WriterMutexLock g(mu);
    at = t;
  }
};

}  // namespace tarnwick
