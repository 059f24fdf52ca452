// vacuum(): compaction of the live documents into new data files with dense
// ids, then a journaled commit that swaps the files, installs the renumbered
// index and publishes it, and finally a new snapshot, an empty log, a
// manifest and a witness. The file formats and the open's recovery of an
// interrupted vacuum are in durability/vacuum_journal.h and
// durability/vacuum_compact.h; this is their order and the handle state
// around them.
//
// Locks: the process write guard and store_view_mu_ for the whole call;
// the index shared while compacting (searches go on); reader_gate_ from the
// drain of pinned reads to the end of the install, and the index exclusively
// for the install itself.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>
#include <string>

#include "durability/integrity_manifest.h"
#include "durability/snapshot_index.h"
#include "durability/snapshot_witness.h"
#include "durability/vacuum_compact.h"
#include "durability/vacuum_journal.h"
#include "handle/handle.h"
#include "sys/env_config.h"
#include "sys/fs_util.h"
#include "sys/store_files.h"
#include "sys/warnings.h"

namespace tarnwick {

namespace sf = store_files;

namespace {

// The Python exception a failure becomes at the method boundary (OS-level
// failures are raised as plain OSError there), for messages that quote a
// failure the way the interpreter prints it.
const char* exception_type_name(const Status& st) {
  switch (st.kind()) {
    case ErrorKind::kInvalidArgument:
      return "ValueError";
    case ErrorKind::kTypeError:
      return "TypeError";
    case ErrorKind::kReadOnly:
      return "PermissionError";
    case ErrorKind::kTimeout:
      return "TimeoutError";
    case ErrorKind::kRecovery:
      return "RecoveryRequiredError";
    case ErrorKind::kTransient:
      return "TransientStateError";
    case ErrorKind::kInternal:
      return "InternalInvariantError";
    case ErrorKind::kNoMemory:
      return "MemoryError";
    default:
      return "OSError";
  }
}

void sleep_200us() {
  timespec req{0, 200000};
  timespec rem{};
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

uint64_t epoch_ms_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

Result<bool> Tarnwick::vacuum() {
  TW_ASSIGN_OR_RETURN(std::optional<ProcessReadGuard> guard, acquire_proc_write_guard());
  MutexLock view(store_view_mu_);
  // Records another handle appended are taken in first: the log is emptied
  // at the end, so a record the compacted index lacked would be lost.
  TW_RETURN_IF_ERROR(catch_up_with_store());
  {
    // A reader holding old ids (a read transaction, a search in flight)
    // defers the vacuum; nothing is written.
    std::unique_lock<std::shared_mutex> gate(*reader_gate_);
    if (active_pins_->load() != 0) return false;
  }
  {
    ReaderMutexLock lock(core_->mu);
    if (core_->index->deleted.isEmpty()) return false;
  }
  // From here until the new manifest the store has none: a crash leaves it
  // unverified, never mismatched.
  remove_manifest(path_);
  Result<bool> done = vacuum_procedure();
  if (done.ok()) return done;
  const Status& error = done.status();
  const JournalLoad journal = load_vacuum_journal(path_);
  if (journal.state == JournalLoad::State::kPresent &&
      vacuum_stage_past_commit(journal.journal.stage)) {
    std::string reason = "Tarnwick vacuum failed after its commit point (";
    reason += exception_type_name(error);
    reason += ": " + error.message() +
              "). The next open will roll the compacted snapshot forward and reset the WAL, so "
              "this handle is no longer usable and must be reopened; do not retry writes on it.";
    poison_->set(reason);
    return Status::Recovery(reason);
  }
  if (error.kind() == ErrorKind::kNoMemory || error.kind() == ErrorKind::kInternal) return error;
  return Status::Io(error.message());
}

Result<bool> Tarnwick::vacuum_procedure() {
  // 1. The journal's facts, read under the index's shared lock.
  VacuumJournal journal;
  journal.mode = config::vacuum_in_place() ? VacuumMode::kInPlace : VacuumMode::kRewrite;
  {
    ReaderMutexLock lock(core_->mu);
    journal.desired_capacity = core_->index->valid.cardinality() + 1000;
    journal.original_capacity = core_->index->files.offset_capacity;
  }
  journal.created_at_epoch_ms = epoch_ms_now();

  // 2. Stage 0. A crash from here to stage 1 leaves the old files untouched
  //    and ".vac" temporaries; the next open or vacuum removes them.
  TW_RETURN_IF_ERROR(write_vacuum_stage(path_, journal, VacuumStage::kPreparing));

  // 3. Compaction, with searches and document reads going on.
  Result<VacuumPrepared> prepared = [&]() -> Result<VacuumPrepared> {
    ReaderMutexLock lock(core_->mu);
    return vacuum_prepare(*core_->index, path_);
  }();
  if (!prepared.ok()) return prepared.status();

  // 4. Drain: every reader that pinned the old index lets go; new ones wait
  //    on the gate until the renumbered index is published.
  std::unique_lock<std::shared_mutex> gate(*reader_gate_);
  const uint64_t drain_ms = config::vacuum_drain_ms();
  const auto drain_start = std::chrono::steady_clock::now();
  while (active_pins_->load() != 0) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - drain_start);
    if (static_cast<uint64_t>(waited.count()) >= drain_ms) {
      // Abandoned before the commit point: the store is as it was. The
      // journal goes after the temporaries, so a crash in between leaves a
      // stage-0 journal that the open cleans the same way.
      gate.unlock();
      TW_RETURN_IF_ERROR(cleanup_vacuum_temp_artifacts(path_));
      TW_RETURN_IF_ERROR(clear_vacuum_journal(path_));
      TW_RETURN_IF_ERROR(write_manifest_of_current_index());
      return false;
    }
    sleep_200us();
  }

  // 5-10. The commit, under the gate and the index's exclusive lock.
  {
    WriterMutexLock core_lock(core_->mu);
    // Stage 1, the commit point: from here the old data files may be
    // replaced, and the next open rolls the compacted ones forward.
    Status st = write_vacuum_stage(path_, journal, VacuumStage::kReplacingFiles);
    if (st.ok()) st = install_compacted_index(std::move(*prepared));
    core_lock.unlock();
    // Whatever happened, the ids a transaction began with may no longer be
    // the files' ids: such transactions are stale from now on.
    vacuum_generation_->fetch_add(1);
    gate.unlock();
    TW_RETURN_IF_ERROR(st);
  }

  // 11. A crash from here to stage 7 rolls forward at the next open:
  //     snapshot.bin.vac replaces snapshot.bin and the log is emptied.
  TW_RETURN_IF_ERROR(write_vacuum_stage(path_, journal, VacuumStage::kPostSlotCompaction));
  // 12. The intent: with it, a journal that cannot be read makes the open
  //     refuse instead of guessing which generation the files are.
  TW_RETURN_IF_ERROR(write_vacuum_intent(path_));
  TW_RETURN_IF_ERROR(write_vacuum_stage(path_, journal, VacuumStage::kPostIntentWrite));
  TW_RETURN_IF_ERROR(write_vacuum_stage(path_, journal, VacuumStage::kPostFileReplace));
  TW_RETURN_IF_ERROR(write_vacuum_stage(path_, journal, VacuumStage::kCommitReady));
  // 13. Once stage 8 is saved the log is empty and the installed index is
  //     the whole store; only the clean-up can still fail, and the next open
  //     or vacuum redoes it. So from there the handle keeps working.
  const Status finished = finalize_vacuum_commit(journal);
  if (!finished.ok() && journal.stage != VacuumStage::kWalReset) return finished;
  // 14. This handle's index is the committed store, and so is its view.
  refresh_checkpoint_guard();
  TW_RETURN_IF_ERROR(note_store_view());
  publish_store_commit(/*new_generation=*/true);
  TW_RETURN_IF_ERROR(finished);
  return true;
}

Status Tarnwick::install_compacted_index(VacuumPrepared&& prepared) {
  // 6. The index lets go of the data files: its descriptors point at a
  //    placeholder and its maps are anonymous, so nothing reads or writes
  //    the files while they are renamed over.
  const std::string dummy = sf::path_in(path_, sf::kVacuumDummy);
  TW_RETURN_IF_ERROR(core_->index->files.release_files(dummy));
  // 7. The compacted files take the data files' names. A crash between two
  //    renames leaves a mix, which the open's roll-forward completes (the
  //    journal says stage 1).
  for (const char* name : kVacuumFileOrder) {
    const std::string to = sf::path_in(path_, name);
    const std::string from = to + sf::kVacSuffix;
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const Status os = Status::Os(errno);
      return Status::Io("Failed to rename " + quoted_literal(from) + " to " + quoted_literal(to) +
                        ": " + os.message());
    }
  }
  // 8-9. The files opened and mapped again, and the renumbered index
  //      installed over them; the old index (and its anonymous maps) goes.
  TW_ASSIGN_OR_RETURN(std::unique_ptr<CoreIndex> index, CoreIndex::open(path_, false));
  index->analyzer = core_->analyzer;
  TW_RETURN_IF_ERROR(install_snapshot(std::move(prepared.data), *index));
  index->track_delta = true;
  core_->index = std::move(index);
  // 10. The placeholder is no longer referenced; a leftover is removed by
  //     the clean-up of temporaries.
  (void)::unlink(dummy.c_str());
  fold_reset(*publisher_, *core_->index);
  return Status::Ok();
}

Status Tarnwick::write_manifest_of_current_index() {
  LiveLengths live;
  {
    ReaderMutexLock lock(core_->mu);
    const DocFiles& files = core_->index->files;
    live = LiveLengths{files.next_doc_offset, files.ids_len, files.titles_len, files.meta_len,
                       files.offset_capacity * 8};
  }
  return write_integrity_manifest(path_, live, *digest_cache_, /*dir_sync=*/true);
}

Status Tarnwick::finalize_vacuum_commit(VacuumJournal& journal) {
  // 1. Every data file is new: no cached digest applies.
  {
    MutexLock lock(digest_cache_->mu);
    digest_cache_->entries.clear();
  }
  // 2. The final snapshot from the installed index. A crash here leaves a
  //    torn snapshot.bin.tmp beside snapshot.bin.vac; the roll-forward uses
  //    the latter.
  const std::string tmp = sf::path_in(path_, sf::kSnapshotTmp);
  {
    ReaderMutexLock lock(core_->mu);
    TW_RETURN_IF_ERROR(write_snapshot_file(*core_->index, tmp));
  }
  TW_RETURN_IF_ERROR(write_vacuum_stage(path_, journal, VacuumStage::kSnapshotTempWritten));
  // 3. snapshot.bin now describes the compacted files. A crash after the
  //    rename still rolls forward (snapshot.bin.vac holds the same index).
  if (::rename(tmp.c_str(), sf::path_in(path_, sf::kSnapshot).c_str()) != 0) {
    return Status::Os(errno, tmp);
  }
  TW_RETURN_IF_ERROR(sync_dir(path_));
  TW_RETURN_IF_ERROR(write_vacuum_stage(path_, journal, VacuumStage::kSnapshotReplaced));
  // 4. Every logged record is in the new snapshot.
  TW_RETURN_IF_ERROR(reset_wal_file_with_dir_sync(/*dir_sync=*/true));
  TW_RETURN_IF_ERROR(write_vacuum_stage(path_, journal, VacuumStage::kWalReset));
  // 5. Committed. A crash from here leaves a WalReset journal: the open
  //    writes the witness and removes what is left; the manifest stays
  //    absent until the next checkpoint.
  TW_RETURN_IF_ERROR(write_manifest_of_current_index());
  TW_RETURN_IF_ERROR(write_snapshot_witness(path_, /*from_manifest=*/true));
  // 6. Intent, journal, then the temporaries (snapshot.bin.vac among them).
  TW_RETURN_IF_ERROR(clear_vacuum_intent(path_));
  TW_RETURN_IF_ERROR(clear_vacuum_journal(path_));
  return cleanup_vacuum_temp_artifacts(path_);
}

}  // namespace tarnwick

namespace tarnwick {

bool Tarnwick::auto_vacuum_due() {
  if (auto_vacuum_ <= 0 || open_readonly_wal_ || !ensure_healthy().ok()) return false;
  uint64_t live = 0;
  uint64_t deleted = 0;
  {
    ReaderMutexLock lock(core_->mu);
    live = core_->index->valid.cardinality();
    deleted = core_->index->deleted.cardinality();
  }
  if (deleted == 0 || deleted < auto_vacuum_min_deleted_) return false;
  return static_cast<double>(live + deleted) >= auto_vacuum_ * static_cast<double>(live);
}

void Tarnwick::maybe_auto_vacuum() {
  const auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  if (now_ns() < auto_vacuum_retry_at_ns_.load()) return;
  // One attempt at a time: a second leader or persist() meanwhile leaves it.
  if (auto_vacuum_running_.exchange(true)) return;
  Result<bool> done = Status::Internal("not run");
  try {
    done = vacuum();
  } catch (const std::bad_alloc&) {
    done = Status::NoMemory("out of memory");
  }
  auto_vacuum_running_.store(false);
  if (done.ok()) {
    if (*done) {
      auto_vacuum_runs_.fetch_add(1);
      auto_vacuum_failure_streak_.store(0);
    } else {
      // Reads pinned the old ids: the next write tries again (a check of the
      // pins at the start costs nothing).
      auto_vacuum_deferrals_.fetch_add(1);
    }
    return;
  }
  auto_vacuum_failures_.fetch_add(1);
  const uint64_t streak = auto_vacuum_failure_streak_.fetch_add(1) + 1;
  constexpr uint64_t kMaxRetryMs = 60000;
  const uint64_t retry_ms =
      std::min(kMaxRetryMs, auto_vacuum_retry_ms_ << std::min<uint64_t>(streak - 1, 16));
  auto_vacuum_retry_at_ns_.store(now_ns() + static_cast<int64_t>(retry_ms) * 1000000);
  const Status& error = done.status();
  if (error.kind() == ErrorKind::kRecovery) {
    // Failed after its commit point: the handle refuses from now on.
    warn("Tarnwick warning: automatic vacuum failed after its commit point; reopen the store (" +
         error.message() + ")");
  } else if (streak == 3 || streak % 50 == 0) {
    warn("Tarnwick warning: automatic vacuum failed " + std::to_string(streak) +
         " times in a row (" + error.message() +
         "); deleted documents keep their space until it succeeds. Retrying in " +
         std::to_string(retry_ms) + " ms; auto_vacuum=0 turns it off");
  }
}

AutoVacuumStats Tarnwick::auto_vacuum_stats() const {
  return AutoVacuumStats{auto_vacuum_runs_.load(), auto_vacuum_deferrals_.load(),
                         auto_vacuum_failures_.load()};
}

Result<SpaceStats> Tarnwick::space_stats() {
  TW_RETURN_IF_ERROR(begin_read_call());
  ReaderMutexLock lock(core_->mu);
  const CoreIndex& core = *core_->index;
  SpaceStats s;
  s.live_documents = core.valid.cardinality();
  s.deleted_documents = core.deleted.cardinality();
  s.content_bytes = core.files.next_doc_offset;
  for (DocId id : core.deleted) {
    if (std::optional<uint64_t> n = core.files.content_length(id))
      s.deleted_content_bytes += 4 + *n;
  }
  return s;
}

}  // namespace tarnwick
