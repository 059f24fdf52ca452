#include "handle/handle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "durability/analyzer_record.h"
#include "durability/checkpoint.h"
#include "durability/integrity_manifest.h"
#include "durability/snapshot_index.h"
#include "durability/storage_validation.h"
#include "durability/vacuum_journal.h"
#include "durability/wal_replay.h"
#include "handle/load_index.h"
#include "sys/env_config.h"
#include "sys/store_files.h"
#include "sys/warnings.h"

namespace tarnwick {

namespace {

namespace sf = store_files;

Result<bool> store_file_exists(const std::string& dir, const char* name) {
  struct stat st;
  const std::string path = sf::path_in(dir, name);
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Status::Os(errno, path).WithPath(path);
}

// A read-only open found `name`, the file a checkpoint or vacuum keeps
// while it publishes. While some handle holds the write lock that may be a
// publication under way, and `transient` asks for a retry. With no holder
// the writer that left it is gone: nothing will change until a writable open
// recovers the store, so retrying is pointless and the error says what to
// do. The file is looked for again after the probe, so a publication that
// ended between the two is a retry too.
Status readonly_publication_refusal(const std::string& dir, const char* name, const char* what,
                                    const Status& transient) {
  if (write_lock_held(dir)) return transient;
  TW_ASSIGN_OR_RETURN(bool still_there, store_file_exists(dir, name));
  if (!still_there) return transient;
  return Status::Recovery(std::string("Tarnwick: the store at ") + dir + " holds an interrupted " +
                          what + " (" + name +
                          " is present and no process holds the store's write lock), which a "
                          "read-only open cannot recover. Open the store once without "
                          "open_readonly_wal (the writable open finishes or undoes the " +
                          what + "), then retry the read-only open.");
}

// What a failed load means to the open's caller: a read-only replay
// overtaken by a publication is transient; an impossible state, a race,
// memory exhaustion or a system error keeps its kind; everything else is an
// OSError with the error's text.
Status open_load_error(const Status& st) {
  if (is_wal_stale_view(st)) return Status::Transient(st.message());
  if (st.kind() == ErrorKind::kInternal || st.kind() == ErrorKind::kTransient ||
      st.kind() == ErrorKind::kNoMemory || st.kind() == ErrorKind::kOs) {
    return st;
  }
  return Status::Io(st.message()).WithPath(st.path());
}

}  // namespace

Result<std::unique_ptr<Tarnwick>> Tarnwick::open(const OpenOptions& options) {
  // A path is a C string to the system: a NUL would cut it short and name
  // another directory. Refused before anything is created.
  if (options.storage_path.find('\0') != std::string::npos) {
    return Status::InvalidArgument("embedded null byte");
  }
  std::unique_ptr<Tarnwick> h(new Tarnwick());
  const std::string& dir = options.storage_path;
  h->path_ = dir;
  h->owner_pid_ = ::getpid();

  // An unknown analyzer name is refused before anything is created.
  std::optional<AnalyzerSpec> requested_analyzer;
  if (options.analyzer) {
    TW_ASSIGN_OR_RETURN(AnalyzerSpec spec, parse_analyzer_name(*options.analyzer));
    requested_analyzer = spec;
  }

  // 1. The directory and any missing parents; an existing one is used as is.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A path that exists as something other than a directory: libstdc++ says
  // ENOTDIR, libc++ (the manylinux wheels' runtime) EEXIST; both builds
  // report it as the former.
  if (ec == std::errc::file_exists) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return Status::Os(ec.value()).WithPath(dir);
  // Every store file the open reads must be a plain file: reading a FIFO put
  // in place of one would block the open for ever.
  TW_RETURN_IF_ERROR(check_store_files_are_regular(dir));

  // Options, then the values read once per open.
  h->wal_sync_interval_ms_ = options.wal_sync_interval_ms
                                 ? config::clamp_wal_sync_interval_ms(*options.wal_sync_interval_ms)
                                 : config::wal_sync_interval_ms();
  h->proc_lock_timeout_ms_ = options.proc_lock_timeout_ms
                                 ? config::clamp_proc_lock_timeout_ms(*options.proc_lock_timeout_ms)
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
  h->auto_vacuum_ =
      options.auto_vacuum ? config::clamp_auto_vacuum(*options.auto_vacuum) : config::auto_vacuum();
  h->auto_vacuum_min_deleted_ = config::auto_vacuum_min_deleted();
  h->auto_vacuum_retry_ms_ = config::auto_vacuum_retry_ms();
  const bool readonly = h->open_readonly_wal_;

  // 2. The process lock. A writable open holds the write lock (gate, then
  //    file) from here to its end, so recovery never races another writer; a
  //    read-only open, or one whose caller holds the lock for it, takes none.
  TW_ASSIGN_OR_RETURN(h->proc_lock_, ProcessFileLock::open(dir, readonly, h->proc_lock_timeout_ms_,
                                                           h->proc_lock_sleep_backoff_us_));
  std::optional<ProcessReadGuard> open_guard;
  if (!readonly && !h->assume_external_process_lock_) {
    auto guard = h->proc_lock_->acquire(/*exclusive=*/true, "write");
    if (!guard.ok()) return map_proc_lock_err(guard.status());
    open_guard.emplace(std::move(guard).value());
  }

  // 3. An interrupted checkpoint. A writable open rolls checkpoint.pending
  //    back or forward (in any process's name); a read-only one cannot: it
  //    asks to be retried while a writer may still be publishing, and for a
  //    writable open when the writer that left the file is gone.
  if (!readonly) {
    TW_RETURN_IF_ERROR(recover_interrupted_checkpoint(dir, config::allow_snapshot_salvage()));
  } else {
    TW_ASSIGN_OR_RETURN(bool pending, store_file_exists(dir, sf::kCheckpointPending));
    if (pending) {
      return readonly_publication_refusal(
          dir, sf::kCheckpointPending, "checkpoint",
          Status::Transient("Tarnwick: a checkpoint is publishing; retry the read-only open after "
                            "publication or writer recovery."));
    }
  }

  // 4. An interrupted vacuum, settled here once for the whole open: a
  //    writable open cleans up what it left, refuses (an intent without a
  //    readable journal) or rolls it forward, so no vacuum is past its
  //    commit point afterwards. A read-only open repairs nothing and cannot
  //    see a coherent store while a journal exists.
  if (Status st = recover_interrupted_vacuum(dir, readonly); !st.ok()) {
    if (readonly && st.kind() == ErrorKind::kTransient) {
      return readonly_publication_refusal(dir, sf::kVacuumJournal, "vacuum", st);
    }
    return st;
  }

  // 5. (W) The store is recovered: the marker that kept every writer out
  //    (set by a checkpoint that never finished, or garbage) is cleared.
  if (!readonly && h->proc_lock_->has_checkpoint_marker()) {
    TW_RETURN_IF_ERROR(h->proc_lock_->clear_checkpoint_marker());
  }

  // 6. (R) The generation this open loads, recorded before reading
  //    anything: after replay it proves that no checkpoint or vacuum
  //    replaced files meanwhile.
  std::optional<GenerationSig> load_sig;
  if (readonly) {
    load_sig = storage_generation_sig(dir);
    // Whatever is published from here on is followed by the first read;
    // what this load already holds is skipped by the log offset.
    h->note_commit_seen();
  }

  // 7. snapshot.bin as this open sees it, for the read-only refresh.
  const SnapshotIdentity load_snapshot = snapshot_identity(dir);

  // 8-15. The snapshot checked against its witness and the data files
  //    (salvaged on request), the index built over the files with it, and
  //    every logged write replayed over that (a writable replay also cuts a
  //    torn tail).
  //    The store's analyzer comes first: the log replays through it.
  TW_ASSIGN_OR_RETURN(StoreAnalyzer store_analyzer,
                      resolve_store_analyzer(dir, requested_analyzer));
  LoadRequest request;
  request.analyzer = store_analyzer.analyzer;
  request.readonly = readonly;
  request.readonly_sig = load_sig;
  request.allow_salvage = config::allow_snapshot_salvage();
  auto loaded = load_index_from_store(dir, request);
  if (!loaded.ok()) return open_load_error(loaded.status());
  std::unique_ptr<CoreIndex> index = std::move(loaded->index);
  const bool salvaged = loaded->salvaged;
  // The log held uncheckpointed writes, which legitimately rewrote the
  // offset tables since the manifest was taken.
  const bool skip_derived = loaded->wal_len_at_open && *loaded->wal_len_at_open != 0;

  // 16. (R) Coherence after replay: a checkpoint or vacuum that began while
  //     this open read would leave it a view mixing two generations.
  if (readonly) {
    TW_ASSIGN_OR_RETURN(bool journal, vacuum_journal_present(dir));
    TW_ASSIGN_OR_RETURN(bool pending, store_file_exists(dir, sf::kCheckpointPending));
    if (journal || pending || storage_generation_sig(dir) != *load_sig) {
      return Status::Transient(kReadonlyOpenRaced);
    }
    WriterMutexLock lock(h->readonly_refresh_->mu);
    h->readonly_refresh_->state = ReadonlyRefreshState{*load_sig, load_snapshot, loaded->wal_end};
  }
  if (store_analyzer.must_record) {
    TW_RETURN_IF_ERROR(record_store_analyzer(dir, *index, readonly, *store_analyzer.analyzer));
  }
  h->core_ = std::make_shared<LockedCore>();
  h->core_->analyzer = store_analyzer.analyzer;
  {
    // Nothing else sees the core yet; the lock states that to the analysis.
    WriterMutexLock lock(h->core_->mu);
    h->core_->index = std::move(index);
  }

  // 17. The log writer: a writable handle appends (creating wal.bin), a
  //     read-only one only reads it.
  h->wal_writer_ = std::make_shared<LockedWalWriter>();
  {
    auto writer = WalWriter::open(sf::path_in(dir, sf::kWal), h->wal_buffer_bytes_, !readonly);
    if (writer.ok()) {
      MutexLock lock(h->wal_writer_->mu);
      h->wal_writer_->writer = std::move(writer).value();
    } else if (!readonly || writer.status().os_errno() != ENOENT) {
      return writer.status();
    }
  }
  h->last_wal_sync_->set(std::chrono::steady_clock::now());

  // 18. The first published snapshot holds everything loaded and replayed,
  //     so the live delta starts empty after it, at the end of the assigned
  //     ids (as after any fold). Deferred log syncs are done by the
  //     process's flusher thread.
  {
    WriterMutexLock lock(h->core_->mu);
    h->publisher_ = std::make_shared<Publisher>(Snapshot::fold(*h->core_->index), h->fold_balance_,
                                                h->fold_min_delta_);
    h->core_->index->delta = empty_delta_for(*h->core_->index);
  }
  if (h->wal_sync_interval_ms_ != 0 && !readonly) {
    h->flush_target_ =
        std::make_shared<WalFlushTarget>(std::chrono::milliseconds(h->wal_sync_interval_ms_),
                                         h->wal_writer_, h->last_wal_sync_, h->poison_);
    register_wal_flush_target(h->flush_target_);
  }

  // 19. The snapshot this index was loaded from: a checkpoint is refused
  //     once a peer's checkpoint has replaced it. What a writable handle's
  //     writes compare the store with is taken while the open still holds
  //     the write lock.
  h->refresh_checkpoint_guard();
  if (!readonly) {
    MutexLock view(h->store_view_mu_);
    TW_RETURN_IF_ERROR(h->note_store_view());
    h->note_commit_seen();
  }

  // 20. (W) Integrity at rest. A store rebuilt from the log alone has no
  //     manifest that could describe it.
  if (!readonly) {
    if (salvaged) {
      remove_manifest(dir);
    } else {
      MutexLock view(h->store_view_mu_);
      TW_RETURN_IF_ERROR(h->verify_integrity_at_open(skip_derived));
    }
  }

  // 21. The open's process lock is released once the handle is complete.
  open_guard.reset();
  return h;
}

Status Tarnwick::verify_integrity_at_open(bool skip_derived) {
  auto computed = compute_integrity_report_scoped(path_, skip_derived);
  if (!computed.ok()) {
    warnf("Tarnwick Warning: integrity verification could not run: %s\n",
          computed.status().message().c_str());
    return Status::Ok();
  }
  IntegrityReport& report = *computed;
  if ((skip_derived || !report.verified) && !report.damaged) {
    ReaderMutexLock lock(core_->mu);
    add_offset_table_findings(report);
  }
  if (report.ok) return Status::Ok();

  std::vector<std::string> failed;
  for (const FileVerification& f : report.files) {
    if (!f.ok) failed.push_back(f.name);
  }
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
      if (!out.empty()) out += ", ";
      out += p;
    }
    return out;
  };
  const bool only_derived = !report.damaged && !failed.empty() &&
                            std::all_of(failed.begin(), failed.end(), [](const std::string& n) {
                              return is_derived_offset_table(n);
                            });
  const std::string count = std::to_string(report.errors.size());
  std::string errors;
  for (const std::string& e : report.errors) {
    if (!errors.empty()) errors += "; ";
    errors += e;
  }
  const Status fatal = Status::Io(
      "Tarnwick FATAL: refusing to open \xE2\x80\x94 on-disk integrity verification FAILED (" +
      count + " issue(s)): " + errors +
      ". The committed source data does not match its checksums (hardware/storage corruption). "
      "Restore from a backup or replica.");

  if (only_derived && config::allow_integrity_repair()) {
    // The offset tables are derived from the blobs, which verified: they
    // are rebuilt and checkpointed. A crash before the checkpoint finishes
    // leaves the rebuilt (or half rebuilt) tables and the old manifest; the
    // next open repairs them again.
    const Status rebuilt = rebuild_offset_tables_and_republish();
    if (!rebuilt.ok()) {
      warnf(
          "Tarnwick Warning: could not repair derived offset tables (%s); failing "
          "closed.\n",
          rebuilt.message().c_str());
      return fatal;
    }
    if (Status st = persist_free(); !st.ok()) {
      return Status::Io(
          "Tarnwick: derived offset tables were rebuilt but re-persisting them failed: " +
          st.message());
    }
    warnf(
        "Tarnwick Warning: derived offset table(s) [%s] did not match the integrity "
        "manifest (typically concurrent multi-process access \xE2\x80\x94 note that "
        "avoiding write LOSS across processes still requires thread_safe=True). They "
        "were rebuilt from the verified source blobs and the store opened normally.\n",
        join(failed).c_str());
    return Status::Ok();
  }

  if (report.damaged) {
    return Status::Io(
        "Tarnwick: refusing to open \xE2\x80\x94 integrity.bin itself is damaged: " + errors +
        ". The manifest is written atomically, so a crash never leaves it torn; something "
        "corrupted it. The DATA may well be fine, but with the manifest unreadable nothing can "
        "confirm that, and treating it as merely absent would silently turn off the corruption "
        "check for every other file. To open anyway, DELETE integrity.bin \xE2\x80\x94 this "
        "accepts the store UNVERIFIED and the next persist() writes a fresh manifest over "
        "whatever state it finds, so verify the data first if you can.");
  }
  const bool snapshot_failed =
      std::find(failed.begin(), failed.end(), sf::kSnapshot) != failed.end();
  const bool behind_only =
      snapshot_failed && std::all_of(failed.begin(), failed.end(), [](const std::string& n) {
        return n == sf::kSnapshot || is_derived_offset_table(n);
      });
  if (behind_only) {
    return Status::Io(
        "Tarnwick: refusing to open \xE2\x80\x94 integrity.bin does not describe the files next "
        "to it (" +
        count + " issue(s)): " + errors +
        ". Every append-only source blob still matches its checksum and snapshot.bin decoded and "
        "agrees with the data files, so this is most likely a checkpoint that was interrupted "
        "after the new snapshot was published but before the manifest was rewritten (a window "
        "closed in 2.2.24), leaving a manifest one generation behind. If this store was "
        "interrupted mid-persist, DELETE integrity.bin and reopen: that drops only at-rest "
        "verification until the next persist() regenerates it, and costs no data. If instead "
        "you have reason to suspect the storage, restore from a backup \xE2\x80\x94 and do NOT "
        "set TARNWICK_ALLOW_SNAPSHOT_SALVAGE, which discards the checkpoint this store still "
        "has.");
  }
  return fatal;
}

void Tarnwick::add_offset_table_findings(IntegrityReport& report) const {
  for (const OffsetTableDamage& d : core_->index->files.check_offset_tables()) {
    add_offset_table_finding(report, d.file, d.detail);
  }
}

Tarnwick::~Tarnwick() {
  if (core_) forget_checkpoint_witness(core_.get());
  // In a forked child the handle is the parent's: its log, buffer and locks
  // are not this process's to touch.
  if (!owned_by_this_process()) return;
  std::shared_ptr<WalFlushTarget> target = std::move(flush_target_);
  const std::optional<std::string> reason = poison_->get();
  if (reason) {
    warnf("Tarnwick warning: closing poisoned handle: %s\n", reason->c_str());
  }
  if (wal_writer_ && failed_rollback_to_) {
    // A failed write's records are still in the log: they go before the
    // final sync could make them durable.
    MutexLock lock(wal_writer_->mu);
    Status rb = rollback_wal_to(wal_sync_state(), wal_writer_->writer, *failed_rollback_to_);
    if (!rb.ok()) {
      warnf(
          "Tarnwick warning: could not roll wal.bin back to byte %llu during handle "
          "drop: %s; the next open replays the records of the write that failed\n",
          static_cast<unsigned long long>(*failed_rollback_to_), rb.message().c_str());
    }
  }
  if (wal_writer_) {
    // Prints its own warning when the final sync fails; nothing escapes.
    (void)sync_wal_on_release(*wal_writer_, target.get(), reason, open_readonly_wal_);
  }
  if (target) unregister_wal_flush_target(target.get());
}

bool Tarnwick::owned_by_this_process() const { return ::getpid() == owner_pid_; }

Status Tarnwick::check_owner() const {
  if (owned_by_this_process()) return Status::Ok();
  return Status::Recovery("this Tarnwick handle was opened by process " +
                          std::to_string(owner_pid_) + " and cannot be used in process " +
                          std::to_string(::getpid()) +
                          " (a forked child); open the store again in this process");
}

Status Tarnwick::ensure_healthy() const {
  TW_RETURN_IF_ERROR(check_owner());
  if (auto reason = poison_->get()) return Status::Recovery(*reason);
  return Status::Ok();
}

Status Tarnwick::note_store_view() {
  StoreView view;
  {
    MutexLock lock(wal_writer_->mu);
    struct stat st;
    if (::fstat(wal_writer_->writer.fd(), &st) != 0) return Status::Os(errno, "wal.bin");
    view.wal_ino = static_cast<uint64_t>(st.st_ino);
    view.wal_len = static_cast<uint64_t>(st.st_size) + wal_writer_->writer.buffered_len();
  }
  view.generation = storage_generation_sig(path_);
  seen_ = view;
  return Status::Ok();
}

Status Tarnwick::catch_up_with_store() {
  try {
    return catch_up_with_store_inner();
  } catch (const std::bad_alloc&) {
    // The index may have taken in part of a peer's records: the next write
    // starts from the store again.
    seen_.must_reload = true;
    seen_.index_untrusted = true;
    return Status::NoMemory(
        "out of memory while taking in another handle's writes; nothing was "
        "written");
  }
}

Status Tarnwick::catch_up_with_store_inner() {
  // The log as this handle's writer sees it. Its buffer is empty between
  // writes (every write leaves whole records in the file).
  struct stat fd_st;
  {
    MutexLock lock(wal_writer_->mu);
    WalWriter& writer = wal_writer_->writer;
    if (writer.buffered_len() != 0) TW_RETURN_IF_ERROR(writer.flush_buffer());
    if (::fstat(writer.fd(), &fd_st) != 0) return Status::Os(errno, "wal.bin");
  }
  const uint64_t wal_ino = static_cast<uint64_t>(fd_st.st_ino);
  const uint64_t wal_len = static_cast<uint64_t>(fd_st.st_size);
  // The wal.bin of the directory is still the file the writer appends to
  // (a checkpoint or vacuum may replace it), and no data file or snapshot
  // was replaced.
  struct stat path_st;
  const bool same_wal =
      ::stat(store_files::path_in(path_, store_files::kWal).c_str(), &path_st) == 0 &&
      static_cast<uint64_t>(path_st.st_ino) == wal_ino && wal_ino == seen_.wal_ino;
  const GenerationSig now = storage_generation_sig(path_);
  const bool same_generation = same_wal && now == seen_.generation && !seen_.must_reload;
  if (same_generation && wal_len == seen_.wal_len) return Status::Ok();

  // Something changed. A half-done checkpoint or vacuum of a peer that died
  // is for the open's recovery to finish or undo.
  TW_ASSIGN_OR_RETURN(bool vacuum, vacuum_journal_present(path_));
  if (vacuum || now[kGenerationSigFiles - 1].exists) {
    return Status::Transient(std::string(kStoreChangedRefusal) +
                             " (a checkpoint or vacuum of another handle did not finish).");
  }
  if (same_generation && wal_len > seen_.wal_len) {
    // Peers appended: take their records in.
    WriterMutexLock lock(core_->mu);
    CoreIndex& core = *core_->index;
    auto end = adopt_wal_records(path_, core, seen_.wal_len);
    if (end.ok()) {
      republish(*publisher_, core);
      seen_.wal_len = *end;
      return Status::Ok();
    }
    // The index may hold part of the records: start over from the store.
    republish(*publisher_, core);
    seen_.must_reload = true;
  }
  // The log shrank or was replaced, a data file or snapshot.bin was
  // replaced, or the records could not be taken in one by one.
  // A replaced docs.bin is a peer's vacuum: the ids are renumbered, so a read
  // transaction begun on the old ones must not read the new files (it is
  // stale from here on, as after this handle's own vacuum).
  if (!(now[0] == seen_.generation[0])) vacuum_generation_->fetch_add(1);
  return reload_index_from_store(/*old_index_untrusted=*/seen_.index_untrusted);
}

// The core's lock is taken conditionally (early when the old index is
// untrusted, else only around the swap), which the analysis cannot follow;
// every access to core_->index below is inside one of the two holds.
Status Tarnwick::reload_index_from_store(bool old_index_untrusted) TW_NO_THREAD_SAFETY_ANALYSIS {
  auto refused = [](const Status& st) {
    return Status::Transient(std::string(kStoreChangedRefusal) + " (" + st.message() + ").");
  };
  // An untrusted index is not read while the new one loads (the core stays
  // locked), so its mappings go first: after an allocation failure the
  // address space they hold may be what the new index needs.
  std::unique_lock<SharedMutex> untrusted_lock(core_->mu, std::defer_lock);
  if (old_index_untrusted) {
    untrusted_lock.lock();
    core_->index->files.release_mappings();
  }
  LoadRequest reload;
  reload.analyzer = core_->analyzer;
  auto loaded = load_index_from_store(path_, reload);
  if (!loaded.ok()) {
    seen_.must_reload = true;
    return refused(loaded.status());
  }
  auto writer = WalWriter::open(store_files::path_in(path_, store_files::kWal), wal_buffer_bytes_,
                                /*writable=*/true);
  if (!writer.ok()) {
    seen_.must_reload = true;
    return refused(writer.status());
  }
  // A peer's vacuum renumbered the documents (it replaced data files): read
  // transactions hold ids of the old numbering and become stale, as after a
  // vacuum of this handle.
  if (renumbered_since(seen_.generation, storage_generation_sig(path_))) {
    std::unique_lock<std::shared_mutex> gate(*reader_gate_);
    vacuum_generation_->fetch_add(1);
  }
  {
    std::unique_lock<SharedMutex> lock(core_->mu, std::defer_lock);
    if (!untrusted_lock.owns_lock()) lock.lock();
    if (old_index_untrusted) bury_untrusted_index(std::move(core_->index));
    core_->index = std::move(loaded->index);
    fold_reset(*publisher_, *core_->index);
  }
  if (untrusted_lock.owns_lock()) untrusted_lock.unlock();
  {
    MutexLock lock(wal_writer_->mu);
    // Acknowledged bytes of this handle not yet durable belong to the log
    // file the writer had; make them durable there before letting it go.
    if (flush_target_ && flush_target_->dirty.load()) (void)wal_writer_->writer.sync();
    wal_writer_->writer = std::move(writer).value();
  }
  // The index now holds the store as a peer's checkpoint or vacuum left it
  // (the write guard keeps the next one out): a checkpoint of it discards
  // nothing, so this handle is no longer stale.
  refresh_checkpoint_guard();
  return note_store_view();
}

void bury_untrusted_index(std::unique_ptr<CoreIndex> index) noexcept {
  if (!index) return;
  { DocFiles closed = std::move(index->files); }
  (void)index.release();
}

Status Tarnwick::recover_from_failed_apply(uint64_t position, bool recommit,
                                           const Status& error) noexcept {
  try {
    return recover_from_failed_apply_inner(position, recommit, error);
  } catch (const std::bad_alloc&) {
    // Not even the recovery's messages fit: the index may still hold part
    // of the write, so nothing may use it. A message this short needs no
    // allocation.
    seen_.must_reload = true;
    seen_.index_untrusted = true;
    poison_->set(std::string("out of memory"));
    return Status::NoMemory(std::string());
  }
}

Status Tarnwick::recover_from_failed_apply_inner(uint64_t position, bool recommit,
                                                 const Status& error) {
  {
    MutexLock lock(wal_writer_->mu);
    Status rb = rollback_wal_to(wal_sync_state(), wal_writer_->writer, position);
    if (rb.ok() && recommit) rb = commit_wal_prefix(wal_sync_state(), wal_writer_->writer);
    if (!rb.ok()) {
      seen_.must_reload = true;
      poison_->set("Tarnwick: a failed write could not be rolled back out of wal.bin (" +
                   rb.message() + "); close and reopen the store");
      return error.WithMessage(error.message() +
                               " (and rolling the WAL back failed: " + rb.message() + ")");
    }
    seen_.wal_len = position + (recommit ? kWalCommitRecordBytes : 0);
  }
  Status reloaded;
  try {
    reloaded = reload_index_from_store(/*old_index_untrusted=*/true);
  } catch (const std::bad_alloc&) {
    reloaded = Status::NoMemory("out of memory");
  }
  if (!reloaded.ok()) {
    poison_->set(error.message() + ", and the index could not be rebuilt (" + reloaded.message() +
                 "); reopen the store");
  }
  return error;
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

Status Tarnwick::begin_read_call() {
  TW_RETURN_IF_ERROR(ensure_healthy());
  return follow_store();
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
  WriterMutexLock state_lock(readonly_refresh_->mu);
  if (!readonly_refresh_->state) return false;
  const StoreCommit before = proc_lock_->commit_record();
  const bool announced_all = proc_lock_->has_commit_record() &&
                             before.seq == seen_commit_seq_.load() &&
                             before.generation == seen_commit_generation_.load();
  // Nothing published since this handle last took the log in, and the log
  // is exactly as long as what it took in: current, for one stat. (A log
  // that grew without a publication, from a writer of an older version,
  // takes the full path.)
  struct stat st;
  if (announced_all && ::stat(store_files::path_in(path_, store_files::kWal).c_str(), &st) == 0 &&
      static_cast<uint64_t>(st.st_size) == readonly_refresh_->state->offset) {
    return true;
  }
  TW_ASSIGN_OR_RETURN(bool current, refresh_readonly_locked());
  if (current && before.generation == seen_commit_generation_.load()) {
    seen_commit_seq_.store(before.seq, std::memory_order_release);
  }
  return current;
}

Result<bool> Tarnwick::refresh_readonly_locked() {
  if (!readonly_refresh_->state) return false;
  ReadonlyRefreshState& state = *readonly_refresh_->state;
  // A new snapshot.bin means a peer checkpointed or vacuumed: the log now
  // continues a generation this view never loaded.
  if (snapshot_identity(path_) != state.snapshot) return false;
  // A store that had no record when this handle opened was empty if a writer
  // has since created it with an analyzer: the log now holds writes whose
  // terms this handle's analyzer would not make.
  if (core_->analyzer->is_standard()) {
    TW_ASSIGN_OR_RETURN(std::optional<AnalyzerSpec> recorded, read_analyzer_record(path_));
    if (recorded) {
      return Status::Transient("Tarnwick: the store was created with analyzer='" +
                               recorded->name() +
                               "' after this read-only handle opened it; reopen the handle.");
    }
  }

  WriterMutexLock lock(core_->mu);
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
  ReaderMutexLock lock(core_->mu);
  return write_snapshot_file(*core_->index, path);
}

Result<uint64_t> Tarnwick::count() {
  TW_RETURN_IF_ERROR(begin_read_call());
  PinLease lease;
  return pin_for_search(&lease)->live_count();
}

}  // namespace tarnwick
