// The checkpoint (persist), the automatic checkpoint after writes, and
// verify_integrity. The file steps are in durability/checkpoint.h; this is
// their order and the handle state around them.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "durability/checkpoint.h"
#include "durability/integrity_manifest.h"
#include "durability/snapshot_index.h"
#include "durability/snapshot_witness.h"
#include "handle/handle.h"
#include "sys/atomic_file.h"
#include "sys/env_config.h"
#include "sys/failpoint.h"
#include "sys/fs_util.h"
#include "sys/mmap_file.h"
#include "sys/store_files.h"
#include "sys/warnings.h"

namespace tarnwick {

namespace sf = store_files;

Status Tarnwick::persist() {
  {
    TW_ASSIGN_OR_RETURN(std::optional<ProcessReadGuard> guard, acquire_proc_write_guard());
    MutexLock view(store_view_mu_);
    TW_RETURN_IF_ERROR(persist_free());
  }
  if (auto_vacuum_due()) maybe_auto_vacuum();
  return Status::Ok();
}

Status Tarnwick::ensure_not_stale_for_checkpoint() const {
  const std::optional<CheckpointWitness> recorded = recorded_checkpoint_witness(core_.get());
  const CheckpointWitness now = checkpoint_witness(path_);
  if (recorded && checkpoint_witness_agrees(*recorded, now)) return Status::Ok();
  return Status::Io(kStaleCheckpointRefusal);
}

void Tarnwick::refresh_checkpoint_guard() {
  record_checkpoint_witness(core_.get(), checkpoint_witness(path_));
}

Status Tarnwick::reset_wal_file_with_dir_sync(bool dir_sync) {
  const std::string wal = sf::path_in(path_, sf::kWal);
  {
    MutexLock lock(wal_writer_->mu);
    WalWriter& writer = wal_writer_->writer;
    TW_RETURN_IF_ERROR(writer.flush_buffer());
    // The old descriptor's bytes are all in the new snapshot; a failed sync
    // of them loses nothing the snapshot does not hold.
    (void)writer.sync();
    TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::open(wal, O_RDWR | O_APPEND | O_CREAT,
                                                                0666));  // read: WalWriter::grouped
    while (::ftruncate(fd.get(), 0) != 0) {
      if (errno != EINTR) return Status::Os(errno, wal);
    }
    TW_RETURN_IF_ERROR(fd.sync());
    (void)writer.reset(std::move(fd), wal_buffer_bytes_);
  }
  last_wal_sync_->set(std::chrono::steady_clock::now());
  if (flush_target_) flush_target_->dirty.store(false);
  if (dir_sync) TW_RETURN_IF_ERROR(sync_dir(path_));
  return Status::Ok();
}

Status Tarnwick::persist_free() {
  // 1. A handle whose view of snapshot.bin is outdated would overwrite a
  //    peer's checkpoint with an index that lacks the peer's records.
  TW_RETURN_IF_ERROR(ensure_not_stale_for_checkpoint());
  // 1b. Records other handles appended to the log since this handle's last
  //     write are taken in first: the log is emptied below, so a record the
  //     new snapshot lacked would be lost.
  TW_RETURN_IF_ERROR(catch_up_with_store());
  persist_due_.store(false);
  // 1c. The manifest written below vouches for the offset tables as they
  //     are: damage that a walk of the blobs shows is repaired (or the
  //     checkpoint refused) first, never sealed.
  TW_RETURN_IF_ERROR(repair_offset_tables_before_checkpoint());

  // 2. The data files the snapshot points into are made durable first, so
  //    the snapshot never references bytes a crash could lose.
  {
    ReaderMutexLock lock(core_->mu);
    TW_RETURN_IF_ERROR(core_->index->files.sync_data());
  }

  // 3. The old manifest goes first: from here until step 8 the store has
  //    none, which the open treats as unverified, never as damaged. A crash
  //    here leaves the old snapshot and the full log, both still valid.
  remove_manifest(path_);
  TW_RETURN_IF_ERROR(maybe_persist_fail(kPersistStageManifestRemoved));

  // 4. The new snapshot under its temporary name. A crash (or failure) here
  //    leaves snapshot.bin.tmp, which no open reads; the next checkpoint
  //    overwrites it.
  const std::string tmp = sf::path_in(path_, sf::kSnapshotTmp);
  {
    ReaderMutexLock lock(core_->mu);
    TW_RETURN_IF_ERROR(write_snapshot_file(*core_->index, tmp));
  }

  // From here on a failure leaves publication half done: the handle is
  // poisoned and the marker stays set, so no writer of any process touches
  // the store until a writable open has finished or undone the checkpoint.
  auto publication_failed = [&](const Status& error) {
    poison_->set(
        "Tarnwick: checkpoint publication was interrupted; close and reopen this handle to "
        "recover before writing again.");
    return error;
  };

  // 5. Every writer checks this byte under the write lock.
  if (Status st = proc_lock_->set_checkpoint_marker(); !st.ok()) {
    return publication_failed(st);
  }

  // 6. checkpoint.pending names the new bytes. A crash from here to step 7
  //    leaves it differing from snapshot.bin: the open rolls back (removes
  //    it; the old snapshot and the full log stand).
  if (Status st = prepare_checkpoint(path_); !st.ok()) return publication_failed(st);
  if (Status st = maybe_persist_fail(kPersistStageCheckpointPrepared); !st.ok()) {
    return publication_failed(st);
  }

  // 7. The commit point. After the rename (and its directory sync)
  //    checkpoint.pending equals snapshot.bin: the open rolls forward
  //    (empties the log, whose records the snapshot holds, and rewrites the
  //    witness).
  if (::rename(tmp.c_str(), sf::path_in(path_, sf::kSnapshot).c_str()) != 0) {
    return publication_failed(Status::Os(errno, "snapshot.bin"));
  }
  if (Status st = sync_dir(path_); !st.ok()) return publication_failed(st);
  if (Status st = maybe_persist_fail(kPersistStageSnapshotReplaced); !st.ok()) {
    return publication_failed(st);
  }

  // 8. The manifest of the new state (its rename is made durable by the
  //    directory syncs that follow). A crash here leaves a manifest that
  //    describes the new snapshot and a witness of the old one; the
  //    roll-forward rewrites the witness.
  LiveLengths live;
  {
    ReaderMutexLock lock(core_->mu);
    const DocFiles& files = core_->index->files;
    live = LiveLengths{files.next_doc_offset, files.ids_len, files.titles_len, files.meta_len,
                       files.offset_capacity * 8};
  }
  if (Status st = write_integrity_manifest(path_, live, *digest_cache_, /*dir_sync=*/false);
      !st.ok()) {
    return publication_failed(st);
  }
  if (Status st = maybe_persist_fail(kPersistStageManifestWritten); !st.ok()) {
    return publication_failed(st);
  }

  // 9. The log's records are all in the new snapshot. A crash here leaves
  //    the log empty or full; the roll-forward empties it either way.
  if (Status st = reset_wal_file_with_dir_sync(/*dir_sync=*/false); !st.ok()) {
    return publication_failed(st);
  }
  if (Status st = maybe_persist_fail(kPersistStageWalReset); !st.ok()) {
    return publication_failed(st);
  }

  // 10. The witness of the new snapshot, from the digest the manifest just
  //     took. A crash before it leaves the old witness beside the new
  //     snapshot; the roll-forward rewrites it by hashing.
  if (Status st = write_snapshot_witness(path_, /*from_manifest=*/true); !st.ok()) {
    return publication_failed(st);
  }

  // 11. Publication is over. A crash before the directory sync may bring
  //     checkpoint.pending back, equal to snapshot.bin: the open repeats
  //     the roll-forward over an already empty log.
  if (Status st = finish_checkpoint(path_); !st.ok()) return publication_failed(st);

  // 12. Writers may go on.
  if (Status st = proc_lock_->clear_checkpoint_marker(); !st.ok()) {
    return publication_failed(st);
  }

  // 13. This handle's index is the committed store now; so is its view.
  //     Every other handle's next read switches to the new base.
  refresh_checkpoint_guard();
  TW_RETURN_IF_ERROR(note_store_view());
  publish_store_commit(/*new_generation=*/true);
  return Status::Ok();
}

Status Tarnwick::rebuild_offset_tables_and_republish() {
  WriterMutexLock lock(core_->mu);
  CoreIndex& core = *core_->index;
  TW_RETURN_IF_ERROR(core.files.rebuild_offset_tables());
  core.rebuild_ext_to_int();
  fold_reset(*publisher_, core);
  return Status::Ok();
}

Status Tarnwick::repair_offset_tables_before_checkpoint() {
  std::vector<OffsetTableDamage> damage;
  {
    ReaderMutexLock lock(core_->mu);
    damage = core_->index->files.check_offset_tables();
  }
  if (damage.empty()) return Status::Ok();
  std::string names, details;
  for (const OffsetTableDamage& d : damage) {
    names += (names.empty() ? "" : ", ") + d.file;
    details += (details.empty() ? "" : "; ") + d.file + ": " + d.detail;
  }
  const std::string refusal =
      "Tarnwick: refusing to checkpoint \xE2\x80\x94 derived offset table(s) [" + names +
      "] do not match the blobs they index (" + details +
      "), and a checkpoint would seal that damage into integrity.bin";
  if (!config::allow_integrity_repair()) {
    return Status::Io(refusal +
                      ". TARNWICK_ALLOW_INTEGRITY_REPAIR is off: set it to rebuild them from the "
                      "blobs, or restore the store from a backup.");
  }
  const Status rebuilt = rebuild_offset_tables_and_republish();
  if (!rebuilt.ok()) {
    return Status::Io(refusal + "; rebuilding them from the blobs failed (" + rebuilt.message() +
                      "). Restore the store from a backup.");
  }
  warnf(
      "Tarnwick Warning: derived offset table(s) [%s] did not match the blobs they index "
      "(%s). They were rebuilt from the source blobs before the checkpoint.",
      names.c_str(), details.c_str());
  return Status::Ok();
}

Status Tarnwick::run_due_checkpoint() {
  if (!persist_due_.load()) return Status::Ok();
  // A handle that another process's checkpoint left behind keeps its write
  // (it is in the log) and leaves the checkpoint to a current handle; its
  // own persist() says why.
  if (!ensure_not_stale_for_checkpoint().ok()) return Status::Ok();
  Status st = persist_free();
  if (st.ok()) return st;
  return st.WithMessage(st.message() +
                        " (the write itself was committed; only the automatic checkpoint after "
                        "it failed)");
}

Result<IntegrityReport> Tarnwick::verify_integrity(bool flush) {
  TW_RETURN_IF_ERROR(ensure_healthy());
  if (flush) {
    TW_ASSIGN_OR_RETURN(std::optional<ProcessReadGuard> guard, acquire_proc_write_guard());
    MutexLock view(store_view_mu_);
    TW_RETURN_IF_ERROR(persist_free());
    return compute_integrity_report_scoped(path_, /*skip_derived=*/false);
  }
  ReaderMutexLock lock(core_->mu);
  bool skip_derived = false;
  {
    MutexLock wl(wal_writer_->mu);
    if (wal_writer_->writer.buffered_len() != 0) skip_derived = true;
  }
  auto wal_len = file_len_at(sf::path_in(path_, sf::kWal));
  if (!wal_len.ok() || *wal_len != 0) skip_derived = true;
  TW_ASSIGN_OR_RETURN(IntegrityReport report, compute_integrity_report_scoped(path_, skip_derived));
  // Where the manifest cannot judge the offset tables, their blobs can.
  if ((skip_derived || !report.verified) && !report.damaged) add_offset_table_findings(report);
  return report;
}

}  // namespace tarnwick
