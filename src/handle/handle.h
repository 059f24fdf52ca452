// The store handle: one open store directory and everything that makes it
// safe to share between Python threads and processes.
//
// Lock order. A thread that needs several of these takes them in this order
// and never the reverse:
//   1. the GIL is given up (by the Python binding) before anything below;
//      a write then waits in the writer queue, whose mutex is only ever
//      taken with no other lock held;
//   2. the process guard: proc_lock's in-process gate, then the cross-process
//      file lock of the same mode;
//   3. reader_gate (a pin, or vacuum's commit check: a few instructions);
//   4. core or wal_writer -- a write holds at most one of the two at a time:
//      core shared for prechecks, wal_writer for append + sync, core
//      exclusive for apply + republish;
//   5. leaf locks: last_wal_sync, the flush target's error slot, poison.
// The leader of a write group also holds store_view_mu after its process
// guard, for the group's whole run (before reader_gate, core and
// wal_writer): it orders the handle's own writers when no gate does
// (assume_external_process_lock) and guards what the handle last saw of the
// store.
// refresh_readonly() takes readonly_refresh before core (it holds both, on a
// read-only handle, which has no writes to order against); a read-only
// handle's read that must load a new base takes readonly_refresh, then the
// process guard shared, then core.
//
// Sharing a store. Several handles (in one process or several) may write one
// store; the cross-process write lock orders their writes, and each write
// first makes the handle current under that lock (catch_up_with_store): the
// handle compares the log's length and the store's generation signature with
// what it saw at the end of its own last write. Records a peer appended are
// taken in as a read-only refresh does, without writing their documents
// again (the peer put them in the data files); a store a peer rewrote
// (snapshot.bin or a data file replaced) is loaded again as an open does.
// Between its writes a handle keeps showing its own view. Every write leaves
// whole records in the file before releasing the lock.
//
// Following the store. Every read first compares the commit sequence of the
// store's lock file (process_lock.h) with the one this handle last took in:
// one atomic load when nothing changed. When it moved, the read takes in the
// new tail of the log up to the published end (whole groups, already in the
// data files) without any process lock: the records are collected, the
// store is shown to still be the generation this handle loaded, and only
// then applied and republished. After a peer's checkpoint or vacuum a
// writable handle takes the write lock and catches up as a write does; a
// read-only one takes the process lock shared (which waits for the
// publication to finish) and loads the new base as its open does. A read
// therefore never waits for a write in flight unless a peer's checkpoint or
// vacuum changed the base, or (a writable handle) this handle's own write
// holds store_view_mu while a peer moved the sequence. Read transactions
// keep the snapshot they pinned (a peer's vacuum makes them stale, as this
// handle's own does).
//
// A handle belongs to the process that opened it: in a forked child every
// method refuses (RecoveryRequired) before touching a lock or a file, and
// releasing it there writes nothing.
// The published snapshot is swapped without a lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "durability/integrity_manifest.h"
#include "durability/wal_flusher.h"
#include "durability/wal_replay.h"
#include "durability/wal_writer.h"
#include "handle/write_queue.h"
#include "index/core_index.h"
#include "index/locked_core.h"
#include "mvcc/publish.h"
#include "mvcc/read_txn.h"
#include "query/filter.h"
#include "search/aggregate_unique.h"
#include "search/bm25_search.h"
#include "search/match_totals.h"
#include "search/plain_search.h"
#include "search/query_search.h"
#include "search/retrieve_items.h"
#include "sys/health.h"
#include "sys/process_lock.h"
#include "sys/status.h"

namespace tarnwick {

struct VacuumJournal;
struct VacuumPrepared;

struct OpenOptions {
  std::string storage_path;
  std::optional<uint64_t> wal_sync_interval_ms;  // nullopt: environment
  std::optional<uint64_t> proc_lock_timeout_ms;  // nullopt: environment
  bool assume_external_process_lock = false;
  bool open_readonly_wal = false;
  bool non_blocking_reads = false;
  bool auto_persist_wal = true;
  // The space amplification (documents assigned an id since the last vacuum
  // over live documents) at which a write or checkpoint runs a vacuum by
  // itself; 0 is off. nullopt: TARNWICK_AUTO_VACUUM.
  std::optional<double> auto_vacuum;
  // The analyzer's name (text/analyzer.h); nullopt: the store's recorded
  // one, or the standard analyzer. A store is created with the analyzer it is
  // first opened with, and refuses to open with any other.
  std::optional<std::string> analyzer;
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

// Where a read-only handle's incremental log replay stands; empty for a
// read-write handle, which has nothing to follow.
struct LockedReadonlyRefresh {
  SharedMutex mu;
  std::optional<ReadonlyRefreshState> state TW_GUARDED_BY(mu);
};

// The error of a read-only open whose store changed generation while it
// loaded: its view may mix the old and the new files.
inline constexpr const char* kReadonlyOpenRaced =
    "Tarnwick: checkpoint/vacuum publication changed the store while this read-only handle was "
    "loading; its view may mix generations. Retry.";

// What a writable handle last saw of the store, at the end of its last
// write or catch-up: the store's generation signature, and the inode and
// length of the wal.bin its writer appends to. `must_reload` asks the next
// write to load the index again whatever the store shows (a failed rollback
// or a catch-up that stopped half way left the index out of step with the
// log).
struct StoreView {
  GenerationSig generation{};
  uint64_t wal_ino = 0;
  uint64_t wal_len = 0;
  bool must_reload = false;
  // An allocation failure interrupted a change of the index: the reload
  // buries it instead of destroying it (bury_untrusted_index).
  bool index_untrusted = false;
};

// Lets go of an index that an allocation failure interrupted while it was
// being changed. Such an index may hold a hash table caught half-way through
// growing (abseil's tables take their new capacity before allocating it),
// whose destruction would free pointers that were never allocated: its
// files are closed and the rest stays allocated for good. Rare (only after
// running out of memory) and bounded by the index's size.
void bury_untrusted_index(std::unique_ptr<CoreIndex> index) noexcept;

// The refusal of a write whose handle cannot take in what another handle
// did to the store; `{reason}` is appended in parentheses.
inline constexpr const char* kStoreChangedRefusal =
    "Tarnwick: another handle changed this store and this handle cannot take the change in; "
    "nothing was written. Reopen the store";
// The status of one store file as the witnesses report it (stat, following
// symbolic links). Times are nanoseconds since the epoch.
struct FileWitness {
  uint64_t device = 0;  // the system's value, a signed 32-bit one sign-extended
  uint64_t inode = 0;
  uint64_t length = 0;
  __int128 modified_ns = 0;
  __int128 changed_ns = 0;  // status change; reported for wal.bin only
};
// wal.bin and snapshot.bin; nullopt for a file that does not exist.
struct StorageSignature {
  std::optional<FileWitness> wal;
  std::optional<FileWitness> snapshot;
};
// The `.version` counter: a signed integer of up to 128 bits.
using StoreVersion = __int128;

// The live and the deleted part of a store's documents (deleted ones keep
// their space until a vacuum). Content bytes count each record's 4-byte
// length prefix.
struct SpaceStats {
  uint64_t live_documents = 0;
  uint64_t deleted_documents = 0;
  uint64_t content_bytes = 0;          // docs.bin's used length
  uint64_t deleted_content_bytes = 0;  // of it, the deleted documents' records
};

// What the automatic vacuum of a handle did so far.
struct AutoVacuumStats {
  uint64_t runs = 0;       // vacuums it completed
  uint64_t deferrals = 0;  // attempts that found reads pinned and did nothing
  uint64_t failures = 0;   // attempts that failed (lock, disk, I/O)
};

// One document of add / add_batch, converted from Python.
struct NewDocument {
  std::string id;
  std::string content;
  std::optional<std::string> title;
  std::string metadata;  // "{}" when the caller gave none
};

struct WriteRequest;  // handle/write_ops.cc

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

  // RecoveryRequired when called from a process other than the one that
  // opened the handle (a forked child), before any lock or file is touched;
  // then RecoveryRequired with a copy of the poison reason, or ok.
  Status ensure_healthy() const;

  // The process-ownership part of ensure_healthy(): reads no lock.
  Status check_owner() const;
  bool owned_by_this_process() const;

  // Refusal of every write on a read-only handle (after the health check).
  // The first step of acquire_proc_write_guard().
  Status check_writable() const;

  // The start of every read method: health check, then follow_store().
  // Takes no process lock.
  Status begin_read_call();
  // Brings the handle up to the store's published commit (see "Following
  // the store" above): one atomic load when nothing changed. With
  // non_blocking_reads it only takes in what it can without waiting for a
  // lock (the view may then lag until a later read).
  Status follow_store();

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

  // Write methods. Each joins the handle's writer queue and is committed
  // with the writes queued beside it (write_queue.h): the group takes the
  // write guard, takes in what other handles did to the store, checks each
  // write under the core's shared lock, appends them all to the log and
  // syncs once (or schedules the sync) under the log lock, then applies and
  // republishes under the core's exclusive lock. Each call returns its own
  // result once its write is synced, applied and published. A failure after
  // the append rolls the log back; a failed rollback poisons the handle.
  // An allocation failure is a NoMemory error: before the append nothing
  // changed; after it the log is rolled back and the index loaded again from
  // the store (it may hold part of the write). A handle that cannot take in
  // a peer's change refuses with Transient (kStoreChangedRefusal) and
  // changes nothing.
  Status add(const NewDocument& doc, const std::optional<std::vector<std::string>>& skip_index);
  Status add_batch(const std::vector<NewDocument>& docs,
                   const std::optional<std::vector<std::string>>& skip_index);
  Status delete_document(const std::string& id);
  Result<uint64_t> delete_by_filter(const Filter& filter);
  // Deletes every listed id that is live, in one log group and one
  // publication; unknown ids are skipped and a repeated id counts once.
  // Returns the number deleted.
  Result<uint64_t> delete_batch(const std::vector<std::string>& ids);
  // Replaces documents: each id's live document, if any, is deleted and the
  // new one added, all in one log group and one publication, so a reader
  // sees every old version or every new one. A later item with an id wins
  // over an earlier one. A failure (a check, or the apply) leaves none of
  // it: after the log append the log is rolled back and the index loaded
  // again from the store.
  Status replace_batch(const std::vector<NewDocument>& docs,
                       const std::optional<std::vector<std::string>>& skip_index);
  Result<bool> prewarm_delete_path();

  // Read methods.
  Result<bool> exists(const Filter& filter);
  Result<std::optional<std::string>> get_content(const std::string& id,
                                                 std::optional<uint64_t> max_result_bytes);
  // Searches and read transactions (handle/search_ops.cc). A search follows
  // the store (follow_store), parses the filter, pins the published
  // snapshot for the call and runs over it; begin_read follows the store and
  // pins one snapshot for many queries. No process lock is taken.
  Result<std::vector<ResultRow>> search_bm25(Bm25SearchArgs args,
                                             const std::optional<std::string>& filter_json);
  Result<std::vector<ResultRow>> search(PlainSearchArgs args,
                                        const std::optional<std::string>& filter_json);
  Result<std::vector<ResultRow>> search_query(QuerySearchArgs args,
                                              const std::optional<std::string>& filter_json);
  Result<std::unique_ptr<ReadTxn>> begin_read();
  // Totals and facets over the published view, without building rows: the
  // number of matches of `query` under the filter, and the `top_n` most
  // frequent values of a metadata field among them (search/match_totals.h).
  Result<uint64_t> count_matches(const MatchQuery& query,
                                 const std::optional<std::string>& filter_json);
  Result<std::vector<FacetCount>> facets(const MatchQuery& query,
                                         const std::optional<std::string>& filter_json,
                                         const std::string& field, size_t top_n);
  // The number of live documents the filter selects (under the read guard
  // and the core's read lock, like count()).
  Result<uint64_t> count_filtered(const Filter& filter);

  // A read-only handle replays what a writer appended to the log since its
  // last replay and republishes: true when the view is current (whether or
  // not anything was new), false when the handle cannot follow (read-write
  // handle, or a peer checkpointed or vacuumed: reopen, or read, which loads
  // the new base). Other failures are returned as I/O errors. With nothing
  // published since the handle's last look and the log as long as what it
  // took in, it costs one atomic load and one stat.
  Result<bool> refresh_readonly();

  // Retrieval and aggregation over the core under its read lock, after the
  // freshness check (handle/retrieval_ops.cc; search/retrieve_items.h and
  // search/aggregate_unique.h define the results). The environment variable
  // TARNWICK_TEST_AGGREGATE_PATH ("general" or "fast") forces one
  // aggregation path, for tests that compare them.
  Result<RetrievedRecords> retrieve_items(const Filter& filter,
                                          std::optional<uint64_t> max_result_bytes,
                                          const std::optional<NumericOrder>& order = std::nullopt);
  Result<std::string> aggregate_unique(const Filter& filter, const AggregateRequest& request);
  // The file-generation witnesses of wal.bin and snapshot.bin, and the
  // `.version` counter a Python wrapper keeps beside them
  // (handle/storage_witness.cc). No lock, no health check.
  Result<StorageSignature> storage_signature() const;
  Result<std::pair<StoreVersion, StorageSignature>> storage_generation() const;

  // (live delta doc_offsets length, live delta deleted_since_fold cardinality)
  std::pair<uint64_t, uint64_t> debug_delta_stats();

  // Test hook: writes the index, as it is now, as a snapshot file at `path`
  // (under the index's shared lock). Nothing else of a checkpoint happens.
  Status TEST_write_snapshot(const std::string& path);

  // Whether the last write decided that the log reached the checkpoint
  // threshold; the write then ran the checkpoint before returning.
  bool persist_due() const { return persist_due_.load(); }

  // Checkpoints (handle/persist_ops.cc). persist() takes the write guard
  // and runs persist_free(): the current index becomes snapshot.bin, with a
  // fresh integrity.bin and snapshot.witness, and wal.bin is emptied. A
  // handle whose view of snapshot.bin another handle's checkpoint replaced
  // refuses (kStaleCheckpointRefusal). A failure once publication began
  // poisons the handle and leaves the lock file's marker set.
  Status persist();
  // The report of integrity.bin against the files; `flush` checkpoints
  // first (under the write guard).
  Result<IntegrityReport> verify_integrity(bool flush);

  // Vacuum (handle/vacuum_ops.cc): compacts away deleted documents and
  // renumbers the live ones 0 .. n-1 in their old order. False when nothing
  // was deleted or a read (transaction or search) is pinned; true once
  // compacted and committed. A failure before the commit point is an I/O
  // error and leaves the store as it was; after it, the handle is poisoned
  // (Recovery) and the next writable open finishes the vacuum.
  Result<bool> vacuum();

  // Automatic vacuum (handle/vacuum_ops.cc). After each write group (by its
  // leader, once the group's callers are released) and after persist(), a
  // handle whose deleted documents reach `auto_vacuum` times the live ones
  // (and at least TARNWICK_AUTO_VACUUM_MIN_DELETED) runs vacuum(). It never
  // fails the write or checkpoint that triggered it: pinned reads defer it
  // to a later write; a failure (another process holding the lock past the
  // timeout, a full disk) is retried after TARNWICK_AUTO_VACUUM_RETRY_MS,
  // doubling up to a minute, and warned about when it keeps failing. A
  // failure after the vacuum's commit point poisons the handle, as it does
  // for vacuum().
  double auto_vacuum() const { return auto_vacuum_; }
  AutoVacuumStats auto_vacuum_stats() const;
  Result<SpaceStats> space_stats();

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
  uint64_t last_fold_cost_us() const { return publisher_->last_fold_cost_us.load(); }
  uint64_t publish_cost_since_fold_us() const {
    return publisher_->publish_cost_since_fold_us.load();
  }
  const std::shared_ptr<LockedCore>& core() const { return core_; }
  // The canonical name of the store's analyzer (fixed for the handle's life).
  const std::string& analyzer_name() const { return core_->analyzer->name(); }
  const std::shared_ptr<Publisher>& publisher() const { return publisher_; }
  const SharedWalWriter& wal_writer() const { return wal_writer_; }
  const std::shared_ptr<WalFlushTarget>& flush_target() const { return flush_target_; }

 private:
  // The published view pinned for one read call: `lease` receives an
  // increment of the pin counter, which keeps vacuum's commit away until the
  // call ends.
  std::shared_ptr<const Snapshot> pin_for_search(PinLease* lease);
  // What every handle search does around its engine call: the freshness
  // check, the filter parsed, the view pinned, then Run over it.
  template <typename Args, auto Run>
  Result<std::vector<ResultRow>> run_search(Args args,
                                            const std::optional<std::string>& filter_json);
  // The start of a total or facet count (as run_search): the freshness
  // check, the filter parsed, the view pinned into `lease`.
  Result<std::shared_ptr<const Snapshot>> begin_match(const std::optional<std::string>& filter_json,
                                                      std::optional<Filter>* filter,
                                                      PinLease* lease);

  Tarnwick() = default;

  WalSyncState wal_sync_state() {
    return WalSyncState{wal_sync_interval_ms_, wal_buffer_bytes_, *last_wal_sync_, *poison_,
                        flush_target_.get()};
  }
  // Group commit (handle/write_ops.cc, handle/write_queue.h). submit_write
  // queues one write call and returns its own result once a leader (maybe
  // this thread) committed the group it was in. run_write_group commits a
  // group and returns how many of its members it finished (the rest go back
  // to the queue); plan_group runs their checks under core shared.
  Status submit_write(WriteRequest& w);
  size_t run_write_group(std::span<WriteRequest* const> group);
  // The append, sync, apply and checkpoint of a planned group (the part of
  // run_write_group under the write guard after the checks). Sets
  // `*logged_from` to the group's log start before appending anything and
  // clears it once every later allocation failure is handled where it
  // happens.
  size_t log_and_apply(std::span<WriteRequest* const> group, std::optional<uint64_t>* logged_from)
      TW_REQUIRES(store_view_mu_);
  // An allocation failure that escaped log_and_apply: with nothing logged,
  // every member gets NoMemory; otherwise the log is rolled back to
  // `logged_from` and the index reloaded (recover_from_failed_apply).
  size_t after_escaped_oom(std::span<WriteRequest* const> group,
                           std::optional<uint64_t> logged_from) noexcept
      TW_REQUIRES(store_view_mu_);
  void plan_group(std::span<WriteRequest* const> group);
  // Rolls the log back to `position` after a failed write; when that fails,
  // poisons the handle and leaves the position for the release to retry.
  // Caller holds wal_writer and store_view_mu_.
  // `recommit`: the records before `position` belong to members that stay
  // committed and get a Commit after the cut (a grouped log).
  Status rollback_after_failed_write(WalWriter& writer, uint64_t position, bool recommit = false)
      TW_REQUIRES(store_view_mu_);
  // Takes wal_writer and rolls the log back to `position`; the message of a
  // failed step E becomes "E" or "E (and rolling the WAL back failed: R)".
  // Caller holds store_view_mu_.
  Status fail_with_rollback(const Status& error, uint64_t position,
                            const std::string& committed_clause = std::string(),
                            bool recommit = false) TW_REQUIRES(store_view_mu_);

  // Vacuum steps (handle/vacuum_ops.cc); the caller holds the write guard
  // and store_view_mu_. install_compacted_index also needs reader_gate_ and
  // the core exclusively.
  Result<bool> vacuum_procedure() TW_REQUIRES(store_view_mu_);
  Status install_compacted_index(VacuumPrepared&& prepared) TW_REQUIRES(core_->mu);
  Status finalize_vacuum_commit(VacuumJournal& journal);
  Status write_manifest_of_current_index();

  // Whether the automatic vacuum should run now; then runs it (never fails).
  bool auto_vacuum_due();
  void maybe_auto_vacuum();

  // The checkpoint for callers that hold the write guard and store_view_mu_.
  Status persist_free() TW_REQUIRES(store_view_mu_);
  // After a write, with its guard still held: runs the checkpoint the write
  // decided on. A stale handle skips it (the write is in the log).
  Status run_due_checkpoint() TW_REQUIRES(store_view_mu_);
  Status ensure_not_stale_for_checkpoint() const;
  // Records the current snapshot.bin as the one this handle's index is.
  void refresh_checkpoint_guard();
  // After a write, checkpoint or vacuum, with the write guard still held:
  // publishes the log end this handle has applied in the lock file's commit
  // record (a new generation for a checkpoint or vacuum) and records the new
  // sequence as seen, before the caller acknowledges.
  void publish_store_commit(bool new_generation) TW_REQUIRES(store_view_mu_);
  // Records the lock file's commit as taken in (the handle is current with
  // the store: after an open, or a catch-up under the write guard).
  void note_commit_seen();
  // follow_store() for each kind of handle, once the sequence moved.
  Status follow_writable();
  Status follow_readonly();
  Status follow_readonly_locked() TW_REQUIRES(readonly_refresh_->mu);
  // The lock-free part of follow_writable(): takes in the published tail
  // when the generation is the one this handle loaded. False when only a
  // reload under the write guard can make the handle current.
  Result<bool> follow_writable_tail() TW_REQUIRES(store_view_mu_);
  // refresh_readonly() with readonly_refresh_->mu held: true when current,
  // false when the log continues a base this handle never loaded.
  Result<bool> refresh_readonly_locked() TW_REQUIRES(readonly_refresh_->mu);
  // A read-only handle switches to the base a peer's checkpoint or vacuum
  // published: loads it as a read-only open does and swaps it in. Ok with
  // the old view kept when a publication is under way (a later read tries
  // again). After a vacuum's renumbering, open read transactions are stale.
  Status reload_readonly_view(bool* switched) TW_REQUIRES(readonly_refresh_->mu);
  // The open's check of the store against integrity.bin (handle/handle.cc):
  // refuses damage, rebuilds derived offset tables that alone disagree
  // (unless TARNWICK_ALLOW_INTEGRITY_REPAIR is off) and checkpoints them.
  // Caller is the writable open, holding the write lock.
  Status verify_integrity_at_open(bool skip_derived) TW_REQUIRES(store_view_mu_);
  // Adds to `report` every offset table that disagrees with its blob
  // (DocFiles::check_offset_tables). Run wherever the manifest could not
  // judge the tables: no manifest, or a log whose writes legitimately
  // changed them since it was taken. Caller holds the core (shared).
  void add_offset_table_findings(IntegrityReport& report) const TW_REQUIRES_SHARED(core_->mu);
  // Before a checkpoint seals the offset tables into a manifest: rebuilds
  // tables that disagree with their blobs, with the repair warning, or
  // refuses the checkpoint when TARNWICK_ALLOW_INTEGRITY_REPAIR is off or
  // the rebuild fails. Nothing is written to the store when it refuses.
  Status repair_offset_tables_before_checkpoint() TW_REQUIRES(store_view_mu_);
  // Rebuilds the offset tables from their blobs under the core's exclusive
  // lock, then the external-id map and the published views that may have
  // been built over the damaged tables. In place: a crash halfway leaves
  // tables that the next open or checkpoint rebuilds again.
  Status rebuild_offset_tables_and_republish() TW_REQUIRES(store_view_mu_);
  // Empties wal.bin under the log-writer lock (flush, sync, truncate, sync,
  // fresh buffer); syncs the directory when `dir_sync`.
  Status reset_wal_file_with_dir_sync(bool dir_sync);

  // Makes the handle current with the store (see "Sharing a store" above).
  // Caller holds the write guard and store_view_mu_.
  Status catch_up_with_store() TW_REQUIRES(store_view_mu_);
  Status catch_up_with_store_inner() TW_REQUIRES(store_view_mu_);
  // Loads the index from the store as an open does, publishes it (a fold),
  // points the log writer at the current wal.bin and records the store as
  // seen. On failure the old index stays and the next write tries again.
  // `old_index_untrusted`: the old index may hold part of a failed write;
  // the core stays locked throughout and the old mappings are dropped before
  // loading (a failure then leaves it reading empty files; the caller
  // poisons the handle). Caller holds the write guard and store_view_mu_.
  Status reload_index_from_store(bool old_index_untrusted) TW_REQUIRES(store_view_mu_);
  // Records the store as this handle now sees it (after an open or a
  // reload). A method that rewrites the store itself (a checkpoint, a
  // vacuum) calls it before releasing the write lock, with store_view_mu_
  // held, so that its own rewrite is not taken for a peer's at the next
  // write.
  Status note_store_view() TW_REQUIRES(store_view_mu_);
  // After an allocation failure while the write was being applied (the
  // index may hold part of it): rolls the log back to `position` and loads
  // the index again. Returns the write's error; poisons the handle when the
  // index cannot be rebuilt. Caller holds store_view_mu_, not core.
  // `recommit` as for rollback_after_failed_write.
  Status recover_from_failed_apply(uint64_t position, bool recommit, const Status& error) noexcept
      TW_REQUIRES(store_view_mu_) TW_EXCLUDES(core_->mu);
  Status recover_from_failed_apply_inner(uint64_t position, bool recommit, const Status& error)
      TW_REQUIRES(store_view_mu_) TW_EXCLUDES(core_->mu);

  // The writer's index, the published snapshot, the log.
  std::shared_ptr<LockedCore> core_;
  std::shared_ptr<Publisher> publisher_;
  SharedWalWriter wal_writer_;
  // Present unless the sync interval is 0 or the handle is read-only.
  std::shared_ptr<WalFlushTarget> flush_target_;
  std::atomic<bool> persist_due_{false};
  // Writes waiting for their group (write_queue.h).
  WriteQueue write_queue_;
  // Where a failed write's rollback should have cut the log, when it could
  // not (the handle is poisoned then): the release tries again. Set under
  // store_view_mu_; read by the destructor alone.
  std::optional<uint64_t> failed_rollback_to_;

  std::string path_;
  pid_t owner_pid_ = 0;

  // Held by write methods for their whole run.
  Mutex store_view_mu_;
  StoreView seen_ TW_GUARDED_BY(store_view_mu_);
  // The lock file's commit sequence and generation as this handle last took
  // them in. Written under store_view_mu_ (writable) or readonly_refresh_->mu
  // (read-only); the sequence is read without a lock by the freshness check.
  std::atomic<uint64_t> seen_commit_seq_{0};
  std::atomic<uint64_t> seen_commit_generation_{0};

  // Shared state: held by shared pointers so helper objects (flush target,
  // read transactions, pinned reads) can outlive one call.
  std::shared_ptr<std::shared_mutex> reader_gate_ = std::make_shared<std::shared_mutex>();
  std::shared_ptr<LastWalSync> last_wal_sync_ = std::make_shared<LastWalSync>();
  std::shared_ptr<std::atomic<uint64_t>> active_pins_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> vacuum_generation_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<PoisonSlot> poison_ = std::make_shared<PoisonSlot>();
  // Checksums of the blobs as of this handle's last manifest.
  std::shared_ptr<DigestCache> digest_cache_ = std::make_shared<DigestCache>();
  std::shared_ptr<LockedReadonlyRefresh> readonly_refresh_ =
      std::make_shared<LockedReadonlyRefresh>();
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
  double auto_vacuum_ = 0;  // 0: off
  uint64_t auto_vacuum_min_deleted_ = 0;
  uint64_t auto_vacuum_retry_ms_ = 0;

  // Automatic vacuum state: at most one attempt at a time (`running`); after
  // a failure none before `retry_at_ns` (steady clock).
  std::atomic<bool> auto_vacuum_running_{false};
  std::atomic<uint64_t> auto_vacuum_runs_{0};
  std::atomic<uint64_t> auto_vacuum_deferrals_{0};
  std::atomic<uint64_t> auto_vacuum_failures_{0};
  std::atomic<uint64_t> auto_vacuum_failure_streak_{0};
  std::atomic<int64_t> auto_vacuum_retry_at_ns_{0};
};

}  // namespace tarnwick
