// Following the store before every read (handle.h, "Following the store"),
// and publishing what a write, checkpoint or vacuum finished in the lock
// file's commit record.
//
// Threads: the freshness check is one atomic load of the mapped sequence.
// The slow path is serialised per handle by store_view_mu_ (writable) or
// readonly_refresh_->mu (read-only); it takes the core exclusively only to
// apply what it collected and republish, so concurrent reads keep using the
// published snapshots meanwhile.
#include <mutex>
#include <shared_mutex>

#include "durability/wal_replay.h"
#include "handle/handle.h"
#include "handle/load_index.h"

namespace tarnwick {

void Tarnwick::note_commit_seen() {
  const StoreCommit c = proc_lock_->commit_record();
  seen_commit_generation_.store(c.generation);
  seen_commit_seq_.store(c.seq, std::memory_order_release);
}

void Tarnwick::publish_store_commit(bool new_generation) {
  if (!proc_lock_->has_commit_record()) return;
  // A handle that must reload does not know what its log holds: it
  // publishes nothing, and the next write (which reloads) publishes again.
  if (seen_.must_reload) return;
  auto seq = proc_lock_->publish_commit(seen_.wal_len, new_generation);
  if (!seq.ok()) return;
  seen_commit_generation_.store(proc_lock_->commit_record().generation);
  seen_commit_seq_.store(*seq, std::memory_order_release);
}

Status Tarnwick::follow_store() {
  // No record to compare with (a read-only handle on an older version's lock
  // file): the owner follows with refresh_readonly(), as before.
  if (!proc_lock_->has_commit_record()) return Status::Ok();
  if (proc_lock_->commit_seq() == seen_commit_seq_.load(std::memory_order_acquire)) {
    return Status::Ok();
  }
  return open_readonly_wal_ ? follow_readonly() : follow_writable();
}

Result<bool> Tarnwick::follow_writable_tail() {
  const StoreCommit c = proc_lock_->commit_record();
  if (c.seq == seen_commit_seq_.load()) return true;
  if (c.generation != seen_commit_generation_.load() || seen_.must_reload ||
      c.log_end < seen_.wal_len) {
    return false;
  }
  if (c.log_end > seen_.wal_len) {
    WriterMutexLock lock(core_->mu);
    CoreIndex& core = *core_->index;
    auto end = follow_wal_records(path_, core, seen_.wal_len, c.log_end, seen_.generation);
    if (!end.ok()) {
      // A stale view is found before anything is applied; any other failure
      // may follow applied entries, and the reload starts from the store.
      if (!is_wal_stale_view(end.status())) {
        republish(*publisher_, core);
        seen_.must_reload = true;
      }
      return false;
    }
    republish(*publisher_, core);
    seen_.wal_len = *end;
  }
  seen_commit_seq_.store(c.seq, std::memory_order_release);
  return true;
}

Status Tarnwick::follow_writable() {
  if (skip_proc_read_lock_) {
    // Never waits: takes in the tail only when no write of this handle is
    // running, and leaves a new base to the next write.
    if (!store_view_mu_.try_lock()) return Status::Ok();
    auto current = follow_writable_tail();
    store_view_mu_.unlock();
    return current.status();
  }
  {
    MutexLock view(store_view_mu_);
    TW_ASSIGN_OR_RETURN(bool current, follow_writable_tail());
    if (current) return Status::Ok();
  }
  // A peer checkpointed or vacuumed (or the tail could not be taken in):
  // catch up as a write does, under the write guard. A guard that cannot be
  // had (a timeout, an interrupted checkpoint) or a store that cannot be
  // taken in now (a publication under way) leaves the view as it is, and
  // the next read tries again.
  auto guard = acquire_proc_write_guard();
  if (!guard.ok()) return Status::Ok();
  MutexLock view(store_view_mu_);
  if (catch_up_with_store().ok()) note_commit_seen();
  return Status::Ok();
}

// The state lock is taken conditionally (tried with non_blocking_reads),
// which the analysis cannot follow; follow_readonly_locked runs only while it
// is held.
Status Tarnwick::follow_readonly() TW_NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<SharedMutex> state_lock(readonly_refresh_->mu, std::defer_lock);
  if (skip_proc_read_lock_) {
    if (!state_lock.try_lock()) return Status::Ok();
  } else {
    state_lock.lock();
  }
  return follow_readonly_locked();
}

Status Tarnwick::follow_readonly_locked() {
  const StoreCommit c = proc_lock_->commit_record();
  if (c.seq == seen_commit_seq_.load()) return Status::Ok();
  if (c.generation == seen_commit_generation_.load()) {
    TW_ASSIGN_OR_RETURN(bool current, refresh_readonly_locked());
    if (current) {
      seen_commit_seq_.store(c.seq, std::memory_order_release);
      return Status::Ok();
    }
  }
  // A peer's checkpoint or vacuum: the new base is loaded under the shared
  // process lock, which waits for a publication still in flight (it holds
  // the lock exclusively) and keeps the next one out while loading. A lock
  // that cannot be had in time leaves the view as it is, and so does a
  // handle that never waits (non_blocking_reads).
  if (skip_proc_read_lock_) return Status::Ok();
  auto guard = proc_lock_->acquire(/*exclusive=*/false, "read");
  if (!guard.ok()) return Status::Ok();
  bool switched = false;
  if (!reload_readonly_view(&switched).ok()) {
    // The new base does not load (a damaged file): the handle keeps its
    // last coherent view and tries again when the store publishes anew.
    seen_commit_seq_.store(c.seq, std::memory_order_release);
    return Status::Ok();
  }
  if (switched) {
    seen_commit_generation_.store(c.generation);
    seen_commit_seq_.store(c.seq, std::memory_order_release);
  }
  return Status::Ok();
}

Status Tarnwick::reload_readonly_view(bool* switched) {
  *switched = false;
  // A publication under way: the next read tries again.
  TW_ASSIGN_OR_RETURN(bool journal, vacuum_journal_present(path_));
  const GenerationSig sig = storage_generation_sig(path_);
  if (journal || sig[kGenerationSigFiles - 1].exists) return Status::Ok();
  const SnapshotIdentity snapshot = snapshot_identity(path_);
  LoadRequest request;
  request.analyzer = core_->analyzer;
  request.readonly = true;
  request.readonly_sig = sig;
  auto loaded = load_index_from_store(path_, request);
  if (!loaded.ok()) {
    if (is_wal_stale_view(loaded.status()) || loaded.status().kind() == ErrorKind::kTransient) {
      return Status::Ok();
    }
    return loaded.status();
  }
  TW_ASSIGN_OR_RETURN(journal, vacuum_journal_present(path_));
  if (journal || storage_generation_sig(path_) != sig) return Status::Ok();

  // A vacuum renumbered the documents (it replaced data files): open read
  // transactions hold ids of the old numbering and become stale, as after a
  // vacuum of this handle.
  if (renumbered_since(readonly_refresh_->state->signature, sig)) {
    std::unique_lock<std::shared_mutex> gate(*reader_gate_);
    vacuum_generation_->fetch_add(1);
  }
  {
    WriterMutexLock lock(core_->mu);
    core_->index = std::move(loaded->index);
    fold_reset(*publisher_, *core_->index);
  }
  readonly_refresh_->state = ReadonlyRefreshState{sig, snapshot, loaded->wal_end};
  *switched = true;
  return Status::Ok();
}

}  // namespace tarnwick
