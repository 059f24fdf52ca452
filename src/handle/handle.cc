#include "handle/handle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "durability/snapshot_index.h"
#include "durability/wal_replay.h"
#include "sys/env_config.h"
#include "sys/store_files.h"

namespace tarnwick {
namespace {

// The open's snapshot step: the checkpointed index, when snapshot.bin
// exists, is loaded into the fresh index (which builds lists of its own)
// before the log is replayed over it. A read-only open whose load fails
// while a peer is publishing a checkpoint or vacuum (its generation moved)
// reports a transient state rather than damage.
Status load_checkpoint(const std::string& dir, CoreIndex& index,
                       const std::optional<GenerationSig>& readonly_sig) {
  Status st = load_snapshot_into(dir, index);
  if (st.ok()) return st;
  if (!readonly_sig) return snapshot_unreadable_refusal(st);
  TW_ASSIGN_OR_RETURN(bool vacuum, vacuum_journal_present(dir));
  const GenerationSig now = storage_generation_sig(dir);
  if (vacuum || now[kGenerationSigFiles - 1].exists || now != *readonly_sig) {
    return Status::Transient(
        "Tarnwick: checkpoint/vacuum publication changed the store while its read-only snapshot "
        "was loading (" +
        st.message() + "). Retry.");
  }
  return snapshot_unreadable_refusal(st);
}

}  // namespace

Result<std::unique_ptr<Tarnwick>> Tarnwick::open(const OpenOptions& options) {
  std::unique_ptr<Tarnwick> h(new Tarnwick());
  h->path_ = options.storage_path;

  // 1. The directory and any missing parents; an existing one is used as is.
  std::error_code ec;
  std::filesystem::create_directories(options.storage_path, ec);
  if (ec) return Status::Os(ec.value());

  // Options, then the values read once per open.
  h->wal_sync_interval_ms_ = options.wal_sync_interval_ms.value_or(config::wal_sync_interval_ms());
  h->proc_lock_timeout_ms_ = options.proc_lock_timeout_ms
                                 ? std::max<uint64_t>(1, *options.proc_lock_timeout_ms)
                                 : config::proc_lock_timeout_ms();
  h->proc_lock_sleep_backoff_us_ = config::proc_lock_sleep_backoff_us();
  h->wal_buffer_bytes_ = config::wal_buffer_bytes();
  h->persist_wal_threshold_bytes_ = config::persist_wal_threshold_bytes();
  h->fold_balance_ = config::fold_balance();
  h->fold_min_delta_ = config::fold_min_delta();
  h->assume_external_process_lock_ = options.assume_external_process_lock;
  h->open_readonly_wal_ = options.open_readonly_wal;
  h->skip_proc_read_lock_ = options.non_blocking_reads || options.assume_external_process_lock;
  h->auto_persist_wal_ = options.auto_persist_wal;

  // 2. The process lock. A writable open holds the write lock (gate, then
  //    file) from here to its end, so recovery never races another writer; a
  //    read-only open, or one whose caller holds the lock for it, takes none.
  TW_ASSIGN_OR_RETURN(h->proc_lock_, ProcessFileLock::open(
                                         options.storage_path, h->open_readonly_wal_,
                                         h->proc_lock_timeout_ms_, h->proc_lock_sleep_backoff_us_));
  std::optional<ProcessReadGuard> open_guard;
  if (!h->open_readonly_wal_ && !h->assume_external_process_lock_) {
    auto guard = h->proc_lock_->acquire(/*exclusive=*/true, "write");
    if (!guard.ok()) return map_proc_lock_err(guard.status());
    open_guard.emplace(std::move(guard).value());
  }

  // A read-only open holds no lock: it records the generation it loads
  // (before reading anything) and proves after replay that no checkpoint or
  // vacuum replaced files meanwhile.
  std::optional<GenerationSig> load_sig;
  SnapshotIdentity load_snapshot;
  if (h->open_readonly_wal_) {
    load_sig = storage_generation_sig(options.storage_path);
    load_snapshot = snapshot_identity(options.storage_path);
  }

  // 3. The writer's index over the data files, the checkpointed index
  //    (snapshot.bin) loaded into it, then every logged write replayed over
  //    that (a writable replay also cuts a torn tail).
  TW_ASSIGN_OR_RETURN(std::unique_ptr<CoreIndex> index,
                      CoreIndex::open(options.storage_path, h->open_readonly_wal_));
  TW_RETURN_IF_ERROR(load_checkpoint(options.storage_path, *index, load_sig));
  index->track_delta = false;  // nothing is published before the first fold
  auto replayed = replay_wal_impl(options.storage_path, *index, !h->open_readonly_wal_);
  index->track_delta = true;
  if (!replayed.ok()) {
    const Status& st = replayed.status();
    if (is_wal_stale_view(st)) return Status::Transient(st.message());
    if (st.kind() == ErrorKind::kInternal) return st;
    return Status::Io(st.message());
  }
  if (h->open_readonly_wal_) {
    TW_ASSIGN_OR_RETURN(bool vacuum, vacuum_journal_present(options.storage_path));
    const GenerationSig now = storage_generation_sig(options.storage_path);
    const bool checkpoint_pending = now[kGenerationSigFiles - 1].exists;
    if (vacuum || checkpoint_pending || now != *load_sig) {
      return Status::Transient(kReadonlyOpenRaced);
    }
    h->readonly_refresh_->state = ReadonlyRefreshState{*load_sig, load_snapshot, *replayed};
  }
  h->core_ = std::make_shared<LockedCore>();
  h->core_->index = std::move(index);

  // 4. The log writer: a writable handle appends (creating wal.bin), a
  //    read-only one only reads it.
  h->wal_writer_ = std::make_shared<LockedWalWriter>();
  {
    auto writer = WalWriter::open(store_files::path_in(options.storage_path, store_files::kWal),
                                  h->wal_buffer_bytes_, !h->open_readonly_wal_);
    if (writer.ok()) {
      h->wal_writer_->writer = std::move(writer).value();
    } else if (!h->open_readonly_wal_ || writer.status().os_errno() != ENOENT) {
      return writer.status();
    }
  }
  h->last_wal_sync_->set(std::chrono::steady_clock::now());

  // 5. The first published snapshot holds everything replayed, so the live
  //    delta starts empty after it (as after any fold).
  h->publisher_ = std::make_shared<Publisher>(Snapshot::fold(*h->core_->index), h->fold_balance_,
                                              h->fold_min_delta_);
  h->core_->index->delta = empty_delta_for(*h->core_->index);

  // 6. Deferred log syncs are done by the process's flusher thread.
  if (h->wal_sync_interval_ms_ != 0 && !h->open_readonly_wal_) {
    h->flush_target_ =
        std::make_shared<WalFlushTarget>(std::chrono::milliseconds(h->wal_sync_interval_ms_),
                                         h->wal_writer_, h->last_wal_sync_, h->poison_);
    register_wal_flush_target(h->flush_target_);
  }

  // 8. The open's process lock is released once the handle is complete.
  open_guard.reset();
  return h;
}

Tarnwick::~Tarnwick() {
  std::shared_ptr<WalFlushTarget> target = std::move(flush_target_);
  const std::optional<std::string> reason = poison_->get();
  if (reason) {
    std::fprintf(stderr, "Tarnwick warning: closing poisoned handle: %s\n", reason->c_str());
  }
  if (wal_writer_) {
    // Prints its own warning when the final sync fails; nothing escapes.
    (void)sync_wal_on_release(*wal_writer_, target.get(), reason, open_readonly_wal_);
  }
  if (target) unregister_wal_flush_target(target.get());
}

Status Tarnwick::ensure_healthy() const {
  if (auto reason = poison_->get()) return Status::Recovery(*reason);
  return Status::Ok();
}

Status Tarnwick::check_writable() const {
  TW_RETURN_IF_ERROR(ensure_healthy());
  if (open_readonly_wal_) return Status::ReadOnly(kReadOnlyWriteRefusal);
  return Status::Ok();
}

Status Tarnwick::map_proc_lock_err(const Status& error) {
  if (error.kind() == ErrorKind::kTimeout) {
    return Status::Timeout("Tarnwick process lock acquisition timed out: " + error.message());
  }
  return Status::Io("Tarnwick process lock acquisition failed: " + error.message());
}

Result<std::optional<ProcessReadGuard>> Tarnwick::acquire_proc_read_guard() const {
  TW_RETURN_IF_ERROR(ensure_healthy());
  if (skip_proc_read_lock_) return std::optional<ProcessReadGuard>();
  auto guard = proc_lock_->acquire(/*exclusive=*/false, "read");
  if (!guard.ok()) return map_proc_lock_err(guard.status());
  return std::optional<ProcessReadGuard>(std::move(guard).value());
}

Result<std::optional<ProcessReadGuard>> Tarnwick::acquire_proc_write_guard() const {
  TW_RETURN_IF_ERROR(check_writable());
  std::optional<ProcessReadGuard> guard;
  if (!assume_external_process_lock_) {
    auto acquired = proc_lock_->acquire(/*exclusive=*/true, "write");
    if (!acquired.ok()) return map_proc_lock_err(acquired.status());
    guard.emplace(std::move(acquired).value());
  }
  // Checked after acquiring, so a marker set by a checkpoint that failed
  // while we waited is seen. Also checked without our own lock: the marker is
  // in the file and says the store itself needs recovery.
  if (proc_lock_->checkpoint_marker_set()) {
    guard.reset();
    return Status::Recovery(kInterruptedCheckpointRefusal);
  }
  return guard;
}

Result<bool> Tarnwick::refresh_readonly() {
  std::unique_lock<std::shared_mutex> state_lock(readonly_refresh_->mu);
  if (!readonly_refresh_->state) return false;
  ReadonlyRefreshState& state = *readonly_refresh_->state;
  // A new snapshot.bin means a peer checkpointed or vacuumed: the log now
  // continues a generation this view never loaded.
  if (snapshot_identity(path_) != state.snapshot) return false;

  std::unique_lock<std::shared_mutex> lock(core_->mu);
  CoreIndex& core = *core_->index;
  auto end = replay_wal_checked(path_, core, /*writable=*/false, state.offset, &state.signature);
  if (!end.ok()) {
    const Status& st = end.status();
    // Staleness is found before anything is applied.
    if (is_wal_stale_view(st)) return false;
    // An entry that failed to apply may follow applied ones: publish what the
    // core holds so readers and the core agree. The offset stays, and a
    // retry re-applies the suffix, which converges on the same documents
    // (adds are insert-if-absent, and each id ends as its last entry says).
    republish(*publisher_, core);
    if (st.kind() == ErrorKind::kInternal) return st;
    return Status::Io(st.message());
  }
  if (*end != state.offset) {
    republish(*publisher_, core);
    state.offset = *end;
  }
  return true;
}

Status Tarnwick::TEST_write_snapshot(const std::string& path) {
  std::shared_lock<std::shared_mutex> lock(core_->mu);
  return write_snapshot_file(*core_->index, path);
}

Result<uint64_t> Tarnwick::count() {
  TW_ASSIGN_OR_RETURN(std::optional<ProcessReadGuard> guard, acquire_proc_read_guard());
  std::shared_lock<std::shared_mutex> lock(core_->mu);
  return core_->index->valid.cardinality();
}

}  // namespace tarnwick
