// Pins on published snapshots: the lease a read holds on the handle's
// active-pin counter, and the read transaction that keeps one snapshot for
// many queries.
//
// Threads: a ReadTxn may be used from several threads at once; `mu_` makes
// close() and lease() atomic with respect to each other, so the counter is
// decremented exactly once per transaction. The counters and the core are
// shared with the handle and outlive it when the transaction does.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "index/locked_core.h"
#include "mvcc/snapshot.h"
#include "sys/status.h"
#include "sys/thread_annotations.h"

namespace tarnwick {

inline constexpr const char* kReadTxnClosed = "read transaction is closed";
inline constexpr const char* kReadTxnStale =
    "read transaction is stale: the store was vacuumed and its ids renumbered";

// One increment of a pin counter, undone once when the lease is dropped.
class PinLease {
 public:
  PinLease() = default;
  // Takes over one increment the caller already made.
  explicit PinLease(std::shared_ptr<std::atomic<uint64_t>> pins) : pins_(std::move(pins)) {}
  PinLease(PinLease&& o) noexcept = default;
  PinLease& operator=(PinLease&& o) noexcept {
    release();
    pins_ = std::move(o.pins_);
    return *this;
  }
  ~PinLease() { release(); }

 private:
  void release() {
    if (pins_) pins_->fetch_sub(1);
    pins_.reset();
  }
  std::shared_ptr<std::atomic<uint64_t>> pins_;
};

class ReadTxn {
 public:
  // `pinned` was loaded after `active_pins` was incremented for this
  // transaction (under the handle's reader gate); the transaction owns that
  // increment.
  ReadTxn(std::shared_ptr<LockedCore> core, std::shared_ptr<const Snapshot> pinned,
          std::shared_ptr<std::atomic<uint64_t>> active_pins,
          std::shared_ptr<std::atomic<uint64_t>> vacuum_generation, uint64_t begin_generation)
      : core_(std::move(core)),
        pinned_(std::move(pinned)),
        active_pins_(std::move(active_pins)),
        vacuum_generation_(std::move(vacuum_generation)),
        begin_generation_(begin_generation) {}
  ~ReadTxn() { close(); }
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;

  // A lease for one query, or kReadTxnClosed / kReadTxnStale (invalid
  // argument).
  Result<PinLease> lease();
  // Releases the transaction's own pin; idempotent.
  void close();
  // Live documents of the pinned snapshot.
  Result<uint64_t> count();

  // A transaction belongs to the process that began it: in a forked child
  // its locks and pins are the parent's (another thread may have held one at
  // the fork), so every use refuses there and its release touches nothing.
  bool owned_by_this_process() const { return ::getpid() == owner_pid_; }
  Status check_owner() const {
    if (owned_by_this_process()) return Status::Ok();
    return Status::Recovery("this read transaction was begun in process " +
                            std::to_string(owner_pid_) + " and cannot be used in process " +
                            std::to_string(::getpid()) +
                            " (a forked child); open the store again in this process");
  }

  const std::shared_ptr<LockedCore>& core() const { return core_; }
  const std::shared_ptr<const Snapshot>& pinned() const { return pinned_; }

 private:
  const std::shared_ptr<LockedCore> core_;
  const std::shared_ptr<const Snapshot> pinned_;
  const std::shared_ptr<std::atomic<uint64_t>> active_pins_;
  const std::shared_ptr<std::atomic<uint64_t>> vacuum_generation_;
  const uint64_t begin_generation_;
  const pid_t owner_pid_ = ::getpid();
  Mutex mu_;
  bool closed_ TW_GUARDED_BY(mu_) = false;
};

}  // namespace tarnwick
