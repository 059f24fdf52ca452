// The background log flusher: one "tarnwick-wal-sync" thread per process
// that durably syncs the logs of handles whose sync was deferred (a write
// within the sync interval of the previous sync), so that every acknowledged
// write is durable within about one interval plus one tick.
//
// Process-wide state (wal_flusher.cc): WAL_FLUSH_REGISTRY, a list of weak
// references to the targets; in a forked child CHILD_WAL_FLUSH_REGISTRY
// replaces it; FORK_WAL_FLUSH_REGISTRY_SPARE is the registry allocated before
// a fork for the child; WAL_FLUSHER_STARTED tells whether this process runs
// the thread. Fork callbacks keep the registry lock consistent across fork()
// and clear the flusher state in the child.
//
// Lock order: the registry lock is held only while copying or editing the
// list, never while a wal_writer lock is taken or held.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "durability/wal_writer.h"
#include "sys/health.h"
#include "sys/status.h"
#include "sys/thread_annotations.h"

namespace tarnwick {

// One per writable handle with a non-zero sync interval; shared by the handle
// and (weakly) the registry.
struct WalFlushTarget {
  WalFlushTarget(std::chrono::milliseconds interval, SharedWalWriter wal_writer,
                 std::shared_ptr<LastWalSync> last_wal_sync, std::shared_ptr<PoisonSlot> poison)
      : interval(interval),
        wal_writer(std::move(wal_writer)),
        last_wal_sync(std::move(last_wal_sync)),
        poison(std::move(poison)) {}

  const std::chrono::milliseconds interval;
  // The process that opened the handle: only it may sync this log (a forked
  // child inherits the target in its registry copy, and must leave it alone).
  const pid_t owner_pid = ::getpid();
  const SharedWalWriter wal_writer;
  const std::shared_ptr<LastWalSync> last_wal_sync;
  const std::shared_ptr<PoisonSlot> poison;

  // A failed background sync's message, for the next foreground write.
  Mutex error_mu;
  std::optional<std::string> error TW_GUARDED_BY(error_mu);

  // Acknowledged bytes are not yet durably synced. Read without a lock by
  // the flusher, re-checked under the wal_writer lock before syncing.
  std::atomic<bool> dirty{false};

  void set_error(std::string text) {
    MutexLock g(error_mu);
    error = std::move(text);
  }
  std::optional<std::string> take_error() {
    MutexLock g(error_mu);
    std::optional<std::string> out = std::move(error);
    error.reset();
    return out;
  }
};

// Adds `target` to the registry (dropping entries whose target is gone) and
// makes sure the flusher thread runs.
void register_wal_flush_target(const std::shared_ptr<WalFlushTarget>& target);

// Removes `target` and every dead entry from the registry, keeping the order
// of the rest. Part of releasing a handle.
void unregister_wal_flush_target(const WalFlushTarget* target);

// Starts the flusher thread unless this process already runs it (in a forked
// child it does not, until this is called). Installs the fork callbacks
// first. Fails only when the thread cannot be created; a later call retries.
Status ensure_wal_flusher_started();

// The exit hook: durably syncs the log of every registered target of this
// process that holds acknowledged bytes not yet synced (dirty, or bytes
// still buffered), so a normal interpreter exit keeps every acknowledged
// write even while a handle is still open (a thread still holds it, or the
// interpreter does not collect it). Targets inherited from a parent process
// are skipped. A failure prints "Tarnwick warning: WAL sync failed at exit:
// {error}" to standard error. Takes each target's wal_writer lock after
// copying the registry, never under the registry lock.
void sync_wal_targets_at_exit();

// Installs the three fork callbacks, once per process.
void install_wal_fork_handler();

// The flusher tick for TARNWICK_WAL_FLUSHER_TICK_MS = `ms`: 0 becomes 1 ms,
// 1000 or more becomes 1 s.
std::chrono::milliseconds clamp_wal_flusher_tick(uint64_t ms);

// The thread's name. Linux keeps 15 bytes of a thread name, so the name
// "tarnwick-wal-sync" shows as its first 15 characters.
inline constexpr const char* kWalFlusherThreadName = "tarnwick-wal-sync";

// Introspection, for tests and diagnostics.
bool wal_flusher_started();
size_t wal_flush_registry_len();  // entries, live or not

}  // namespace tarnwick
