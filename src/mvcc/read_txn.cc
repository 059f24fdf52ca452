/*
 * Hands out per-query pin leases and releases the transaction's own pin, both under mu_, refusing
 * a closed transaction or one begun before a later vacuum.
 */
#include "mvcc/read_txn.h"

namespace tarnwick {

Result<PinLease> ReadTxn::lease() {
  MutexLock lock(mu_);
  if (closed_) return Status::InvalidArgument(kReadTxnClosed);
  // A changed vacuum generation means ids were renumbered after this transaction began, so its
  // pinned snapshot no longer matches the store.
  if (vacuum_generation_->load() != begin_generation_) {
    return Status::InvalidArgument(kReadTxnStale);
  }
  active_pins_->fetch_add(1);
  return PinLease(active_pins_);
}

void ReadTxn::close() {
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  active_pins_->fetch_sub(1);
}

Result<uint64_t> ReadTxn::count() {
  TW_ASSIGN_OR_RETURN(PinLease lease, lease());
  return pinned_->live_count();
}

}  // namespace tarnwick
