// The store handle: one open store directory and everything that makes it
// safe to share between Python threads and processes.
//
// Lock order. A thread that needs several of these takes them in this order
// and never the reverse:
//   1. the GIL is given up (by the Python binding) before anything below;
//   2. the process guard: proc_lock's in-process gate, then the cross-process
//      file lock of the same mode;
//   3. reader_gate (a pin, or vacuum's commit check: a few instructions);
//   4. core or wal_writer -- a write holds at most one of the two at a time:
//      core shared for prechecks, wal_writer for append + sync, core
//      exclusive for apply + republish;
//   5. leaf locks: last_wal_sync, the flush target's error slot, poison.
// The published snapshot is swapped without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "sys/process_lock.h"
#include "sys/status.h"

namespace tarnwick {

struct OpenOptions {
  std::string storage_path;
  std::optional<uint64_t> wal_sync_interval_ms;  // nullopt: environment
  std::optional<uint64_t> proc_lock_timeout_ms;  // nullopt: environment
  bool assume_external_process_lock = false;
  bool open_readonly_wal = false;
  bool non_blocking_reads = false;
  bool auto_persist_wal = true;
};

// The text of the write guard's refusal on a read-only handle. The run of 18
// spaces is part of the message callers match on.
inline constexpr const char* kReadOnlyWriteRefusal =
    "this Tarnwick handle was opened read-only (open_readonly_wal=True) and cannot"
    "                  modify the store";

// The text of the write guard's refusal while the lock file's checkpoint
// marker is set: a checkpoint was interrupted after it began publishing, in
// this process or another one.
inline constexpr const char* kInterruptedCheckpointRefusal =
    "Tarnwick: an interrupted checkpoint needs a writable reopen before this handle can modify "
    "the store.";

// The poison reason; absent while the handle is healthy. Once set it is never
// cleared for the life of the handle.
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

struct LastWalSync {
  std::shared_mutex mu;
  MonoTime at;
};

class Tarnwick {
 public:
  // Creates the directory (with missing parents), resolves the options and
  // the per-open environment values, and builds the handle.
  static Result<std::unique_ptr<Tarnwick>> open(const OpenOptions& options);

  // The release sequence: sync what the log still buffers, warn about a
  // poisoned handle, leave the flusher registry. Never fails.
  ~Tarnwick();

  Tarnwick(const Tarnwick&) = delete;
  Tarnwick& operator=(const Tarnwick&) = delete;

  // RecoveryRequired with a copy of the poison reason, or ok.
  Status ensure_healthy() const;

  // Refusal of every write on a read-only handle (after the health check).
  // The first step of acquire_proc_write_guard().
  Status check_writable() const;

  // The process guard of every read method: health check, then (unless
  // skip_proc_read_lock) the gate shared and the file lock shared under the
  // name "read". No guard when the read lock is skipped. Lock errors come
  // back through map_proc_lock_err().
  Result<std::optional<ProcessReadGuard>> acquire_proc_read_guard() const;

  // The process guard of every write method: health check, read-only
  // refusal, then (unless assume_external_process_lock) the gate exclusive and
  // the file lock exclusive under the name "write"; finally, with or without a
  // lock, refusal while the checkpoint marker is set (the guard is released
  // before the error returns). The guard, when present, is exclusive.
  Result<std::optional<ProcessReadGuard>> acquire_proc_write_guard() const;

  // A failed acquisition as the caller sees it: a timeout becomes
  // Status::Timeout "Tarnwick process lock acquisition timed out: {error}",
  // anything else an I/O error "Tarnwick process lock acquisition failed:
  // {error}".
  static Status map_proc_lock_err(const Status& error);

  // Number of live documents.
  Result<uint64_t> count();

  const std::string& path() const { return path_; }
  uint64_t wal_sync_interval_ms() const { return wal_sync_interval_ms_; }
  uint64_t proc_lock_timeout_ms() const { return proc_lock_timeout_ms_; }
  uint64_t proc_lock_sleep_backoff_us() const { return proc_lock_sleep_backoff_us_; }
  size_t wal_buffer_bytes() const { return wal_buffer_bytes_; }
  uint64_t persist_wal_threshold_bytes() const { return persist_wal_threshold_bytes_; }
  double fold_balance() const { return fold_balance_; }
  size_t fold_min_delta() const { return fold_min_delta_; }
  bool open_readonly_wal() const { return open_readonly_wal_; }
  bool assume_external_process_lock() const { return assume_external_process_lock_; }
  bool skip_proc_read_lock() const { return skip_proc_read_lock_; }
  bool auto_persist_wal() const { return auto_persist_wal_; }

  const std::shared_ptr<PoisonSlot>& poison() const { return poison_; }
  const std::shared_ptr<ProcessFileLock>& proc_lock() const { return proc_lock_; }
  uint64_t last_fold_cost_us() const { return last_fold_cost_us_->load(); }
  uint64_t publish_cost_since_fold_us() const { return publish_cost_since_fold_us_->load(); }

 private:
  Tarnwick() = default;

  std::string path_;

  // Shared state: held by shared pointers so helper objects (flush target,
  // read transactions, pinned reads) can outlive one call.
  std::shared_ptr<std::shared_mutex> reader_gate_ = std::make_shared<std::shared_mutex>();
  std::shared_ptr<LastWalSync> last_wal_sync_ = std::make_shared<LastWalSync>();
  std::shared_ptr<std::atomic<uint64_t>> active_pins_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> last_fold_cost_us_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> publish_cost_since_fold_us_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> vacuum_generation_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<PoisonSlot> poison_ = std::make_shared<PoisonSlot>();
  // The cross-process lock and the in-process gate paired with it. Set by
  // open() before anything else touches the store; never null afterwards.
  std::shared_ptr<ProcessFileLock> proc_lock_;

  // Values fixed at open.
  uint64_t wal_sync_interval_ms_ = 0;
  uint64_t proc_lock_timeout_ms_ = 0;
  uint64_t proc_lock_sleep_backoff_us_ = 0;
  size_t wal_buffer_bytes_ = 0;
  uint64_t persist_wal_threshold_bytes_ = 1;
  double fold_balance_ = 4.0;
  size_t fold_min_delta_ = 1;
  bool assume_external_process_lock_ = false;
  bool skip_proc_read_lock_ = false;
  bool auto_persist_wal_ = true;
  bool open_readonly_wal_ = false;
};

}  // namespace tarnwick
