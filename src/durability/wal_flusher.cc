#include "durability/wal_flusher.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "sys/env_config.h"
#include "sys/warnings.h"

namespace tarnwick {
namespace {

struct WalFlushRegistry {
  Mutex mu;
  std::vector<std::weak_ptr<WalFlushTarget>> targets TW_GUARDED_BY(mu);
};

// The process's registry, created on first use and never destroyed: the
// detached flusher thread may still use it while the process exits.
WalFlushRegistry& WAL_FLUSH_REGISTRY() {
  static WalFlushRegistry* const registry = new WalFlushRegistry;
  return *registry;
}

// Set only in a forked child (by the child fork callback, while the child
// has a single thread); from then on it is the child's registry.
std::atomic<WalFlushRegistry*> CHILD_WAL_FLUSH_REGISTRY{nullptr};
// Allocated by the prepare callback for the child, freed by the parent.
std::atomic<WalFlushRegistry*> FORK_WAL_FLUSH_REGISTRY_SPARE{nullptr};
std::atomic<bool> WAL_FLUSHER_STARTED{false};
std::once_flag WAL_FORK_HANDLER_INSTALLED;
// The registry the prepare callback locked; touched only by the forking
// thread between the prepare callback and the parent or child callback.
WalFlushRegistry* WAL_REGISTRY_LOCKED_FOR_FORK = nullptr;

WalFlushRegistry& current_registry() {
  WalFlushRegistry* child = CHILD_WAL_FLUSH_REGISTRY.load(std::memory_order_acquire);
  return child ? *child : WAL_FLUSH_REGISTRY();
}

// Drops dead entries; for each live one, calls fn(entry, strong reference)
// and drops the entry when fn returns true. Registry lock held by the caller.
template <typename Fn>
void sweep_registry(WalFlushRegistry& registry, Fn fn) TW_REQUIRES(registry.mu) {
  std::erase_if(registry.targets, [&](const std::weak_ptr<WalFlushTarget>& weak) {
    std::shared_ptr<WalFlushTarget> target = weak.lock();
    return !target || fn(target);
  });
}

// ---- Fork callbacks ------------------------------------------------------
//
// A thread of the parent may hold the registry lock at the moment another
// thread forks; that thread does not exist in the child, so the lock would
// stay held there forever. The prepare callback therefore takes the lock
// itself, and the child gets a fresh registry allocated beforehand: between
// fork and exec in a process that had other threads the child callback must
// not allocate, so it only moves pointers and stores flags.

// The fork callbacks lock in one callback and unlock (or replace the mutex)
// in another, which the static analysis cannot follow: they are exempt.
void lock_wal_registry_before_fork() TW_NO_THREAD_SAFETY_ANALYSIS {
  WalFlushRegistry& registry = current_registry();
  // Locked before the spare is stored, so concurrent forks take turns and
  // each child gets the spare allocated for it.
  registry.mu.lock();
  WAL_REGISTRY_LOCKED_FOR_FORK = &registry;
  FORK_WAL_FLUSH_REGISTRY_SPARE.store(new (std::nothrow) WalFlushRegistry);
}

void unlock_wal_registry_after_fork() TW_NO_THREAD_SAFETY_ANALYSIS {
  delete FORK_WAL_FLUSH_REGISTRY_SPARE.exchange(nullptr);
  std::exchange(WAL_REGISTRY_LOCKED_FOR_FORK, nullptr)->mu.unlock();
}

void reset_wal_flusher_after_fork() TW_NO_THREAD_SAFETY_ANALYSIS {
  WalFlushRegistry* locked = std::exchange(WAL_REGISTRY_LOCKED_FOR_FORK, nullptr);
  WalFlushRegistry* spare = FORK_WAL_FLUSH_REGISTRY_SPARE.exchange(nullptr);
  if (spare) {
    // The spare's list is empty, so swapping moves pointers only.
    spare->targets.swap(locked->targets);
  } else {
    // The allocation failed in the parent: reuse the locked registry with a
    // fresh mutex. Its old mutex was locked by this very thread, which is
    // the only one in the child, so nothing else can be waiting on it.
    new (&locked->mu) Mutex();
    spare = locked;
  }
  // The parent's acknowledged writes are the parent's to sync.
  for (const auto& weak : spare->targets) {
    if (std::shared_ptr<WalFlushTarget> target = weak.lock()) target->dirty.store(false);
  }
  CHILD_WAL_FLUSH_REGISTRY.store(spare, std::memory_order_release);
  // The flusher thread was not copied into the child.
  WAL_FLUSHER_STARTED.store(false);
}

// ---- The flusher thread --------------------------------------------------

void sleep_tick(std::chrono::milliseconds tick) {
  timespec req;
  req.tv_sec = static_cast<time_t>(tick.count() / 1000);
  req.tv_nsec = static_cast<long>(tick.count() % 1000) * 1000000L;
  timespec rem;
  // Resumed after a signal for the time that remains.
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// One visit of one target (steps 4.1 to 4.6 of a pass).
void flush_target(WalFlushTarget& target, MonoTime now) {
  if (!target.dirty.load()) return;
  if (target.owner_pid != ::getpid()) return;  // the parent's log, seen from a forked child
  MonoTime last = target.last_wal_sync->get();
  auto elapsed = now > last ? now - last : MonoTime::duration::zero();
  if (elapsed < target.interval) return;

  MutexLock g(target.wal_writer->mu);
  // A foreground sync may have happened since the unlocked check.
  if (!target.dirty.load()) return;
  Status status = target.wal_writer->writer.sync();
  if (status.ok()) {
    target.last_wal_sync->set(std::chrono::steady_clock::now());
  } else {
    std::string text = "background WAL sync failed: " + status.message();
    target.poison->set(text);
    target.set_error(std::move(text));
  }
  target.dirty.store(false);
}

void* wal_flusher_main(void* arg) {
  const auto tick = std::chrono::milliseconds(reinterpret_cast<uintptr_t>(arg));
  char name[16];  // Linux thread names hold 15 bytes plus the terminator
  std::strncpy(name, kWalFlusherThreadName, sizeof name - 1);
  name[sizeof name - 1] = '\0';
  ::pthread_setname_np(::pthread_self(), name);

  std::vector<std::shared_ptr<WalFlushTarget>> live;
  for (;;) {
    sleep_tick(tick);
    {
      WalFlushRegistry& registry = current_registry();
      MutexLock g(registry.mu);
      sweep_registry(registry, [&](const std::shared_ptr<WalFlushTarget>& target) {
        live.push_back(target);
        return false;
      });
    }
    MonoTime now = std::chrono::steady_clock::now();
    for (const auto& target : live) flush_target(*target, now);
    // The pass's strong references go before the next sleep, so a released
    // handle's target dies promptly.
    live.clear();
  }
  return nullptr;
}

Status spawn_wal_flusher() {
  std::chrono::milliseconds tick = clamp_wal_flusher_tick(config::wal_flusher_tick_ms());
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return Status::Os(rc);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The thread starts with every signal blocked, so process-directed signals
  // (SIGINT for the interpreter) go to the host's own threads.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, wal_flusher_main,
                            reinterpret_cast<void*>(static_cast<uintptr_t>(tick.count())));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return Status::Os(rc, "cannot start the WAL flusher thread");
  return Status::Ok();
}

}  // namespace

std::chrono::milliseconds clamp_wal_flusher_tick(uint64_t ms) {
  return std::chrono::milliseconds(std::clamp<uint64_t>(ms, 1, 1000));
}

void install_wal_fork_handler() {
  std::call_once(WAL_FORK_HANDLER_INSTALLED, [] {
    ::pthread_atfork(lock_wal_registry_before_fork, unlock_wal_registry_after_fork,
                     reset_wal_flusher_after_fork);
  });
}

Status ensure_wal_flusher_started() {
  if (WAL_FLUSHER_STARTED.load()) return Status::Ok();
  install_wal_fork_handler();
  if (WAL_FLUSHER_STARTED.exchange(true)) return Status::Ok();
  Status status = spawn_wal_flusher();
  // Let a later call try again.
  if (!status.ok()) WAL_FLUSHER_STARTED.store(false);
  return status;
}

void register_wal_flush_target(const std::shared_ptr<WalFlushTarget>& target) {
  // Before the registry lock is first taken, so a fork can never copy it
  // held by another thread.
  install_wal_fork_handler();
  {
    WalFlushRegistry& registry = current_registry();
    MutexLock g(registry.mu);
    sweep_registry(registry, [](const std::shared_ptr<WalFlushTarget>&) { return false; });
    registry.targets.push_back(target);
  }
  // A failure leaves the thread for the first deferred write to start; until
  // then no write defers (maybe_sync_wal_writer syncs in the foreground).
  (void)ensure_wal_flusher_started();
}

void unregister_wal_flush_target(const WalFlushTarget* target) {
  install_wal_fork_handler();
  WalFlushRegistry& registry = current_registry();
  MutexLock g(registry.mu);
  sweep_registry(registry,
                 [&](const std::shared_ptr<WalFlushTarget>& live) { return live.get() == target; });
}

void sync_wal_targets_at_exit() {
  std::vector<std::shared_ptr<WalFlushTarget>> live;
  {
    WalFlushRegistry& registry = current_registry();
    MutexLock g(registry.mu);
    sweep_registry(registry, [&](const std::shared_ptr<WalFlushTarget>& target) {
      live.push_back(target);
      return false;
    });
  }
  const pid_t self = ::getpid();
  for (const auto& target : live) {
    if (target->owner_pid != self) continue;
    MutexLock g(target->wal_writer->mu);
    WalWriter& writer = target->wal_writer->writer;
    if (!target->dirty.load() && writer.buffered_len() == 0) continue;
    Status status = writer.sync();
    if (status.ok()) {
      target->last_wal_sync->set(std::chrono::steady_clock::now());
      target->dirty.store(false);
    } else {
      warnf("Tarnwick warning: WAL sync failed at exit: %s\n", status.message().c_str());
    }
  }
}

bool wal_flusher_started() { return WAL_FLUSHER_STARTED.load(); }

size_t wal_flush_registry_len() {
  WalFlushRegistry& registry = current_registry();
  MutexLock g(registry.mu);
  return registry.targets.size();
}

}  // namespace tarnwick
