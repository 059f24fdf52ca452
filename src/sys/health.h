// A handle's health and log-sync clock: small leaf-locked values shared by
// the handle, its log helpers and the background flusher through shared
// pointers. Their locks are leaves of the lock order: nothing else is taken
// while one of them is held.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace tarnwick {

// The poison reason; absent while the handle is healthy. Once set it is never
// cleared for the life of the handle, and the first reason wins.
struct PoisonSlot {
  mutable std::mutex mu;
  std::optional<std::string> reason;

  void set(std::string why) {
    std::lock_guard<std::mutex> g(mu);
    if (!reason) reason = std::move(why);
  }
  std::optional<std::string> get() const {
    std::lock_guard<std::mutex> g(mu);
    return reason;
  }
};

using MonoTime = std::chrono::steady_clock::time_point;

// When the log was last forced to stable storage (monotonic clock).
struct LastWalSync {
  std::shared_mutex mu;
  MonoTime at;

  MonoTime get() {
    std::shared_lock<std::shared_mutex> g(mu);
    return at;
  }
  void set(MonoTime t) {
    std::lock_guard<std::shared_mutex> g(mu);
    at = t;
  }
};

}  // namespace tarnwick
