// Publication of reader snapshots: the atomically swappable pointer that
// lock-free readers load, and the writer's republish / fold decisions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "mvcc/snapshot.h"

namespace tarnwick {

class CoreIndex;

// A swappable shared pointer with lock-free loads.
//
// Readers announce themselves in `readers_`, read the raw pointer and take a
// strong reference from the snapshot itself. The publisher keeps the owning
// reference of the current snapshot; after swapping the raw pointer it waits
// until it observes no reader in flight before dropping the previous owner,
// so no load can turn a freed pointer into a reference. All operations are
// seq_cst: a reader that announces itself after the swap sees the new pointer.
class SnapshotCell {
 public:
  explicit SnapshotCell(std::shared_ptr<Snapshot> initial);

  std::shared_ptr<Snapshot> load() const;
  // Installs `next` and returns the previous snapshot once no reader can still
  // be reading the old pointer value. Callers serialise exchanges (the core's
  // exclusive lock).
  std::shared_ptr<Snapshot> exchange(std::shared_ptr<Snapshot> next);

 private:
  mutable std::atomic<uint64_t> readers_{0};
  std::atomic<Snapshot*> ptr_;
  std::shared_ptr<Snapshot> owner_;
};

// Publication state of one handle.
struct Publisher {
  explicit Publisher(std::shared_ptr<Snapshot> first, double balance, size_t min_delta)
      : published(std::move(first)), fold_balance(balance), fold_min_delta(min_delta) {}

  SnapshotCell published;
  std::atomic<uint64_t> last_fold_cost_us{0};
  std::atomic<uint64_t> publish_cost_since_fold_us{0};
  const double fold_balance;
  const size_t fold_min_delta;
};

// Size threshold of the delta: max(256, floor(sqrt(n))).
uint64_t fold_threshold(uint64_t assigned_ids);

// Publishes the core's state after a write: incrementally (copying only the
// live delta) or, when the rules say so, by folding. Core held exclusively.
void republish(Publisher& pub, CoreIndex& core);

// Folds the whole core into a new published base and resets the live delta.
void fold_reset(Publisher& pub, CoreIndex& core);

}  // namespace tarnwick
