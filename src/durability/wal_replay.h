// Replay of wal.bin into a CoreIndex.
//
// Two modes:
//  - writable (the open of a read-write handle, under the cross-process write
//    lock): entries are applied one by one as they are read, and a torn tail
//    left by a crash is cut off the file;
//  - read-only (the open of a read-only handle and every refresh of it): the
//    file is never modified; entries are collected first and applied only
//    after the store has been shown to still be the generation the reader
//    loaded, since no lock keeps a peer's checkpoint or vacuum away.
//
// Replay tells an interrupted append (a record cut short at the end of the
// log: normal after a crash, cut off) from damage inside the log (a complete
// record that fails verification, or a short record with an intact record
// after it: refused unless TARNWICK_ALLOW_WAL_SKIP allows the loss).
//
// Staleness: a read-only replay that finds a peer changed the store under it
// fails with an "interrupted" OS error (EINTR) whose text contains "during
// replay" (is_wal_stale_view). The open turns it into TransientStateError,
// refresh_readonly() into a False result; the caller retries or reopens.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "durability/wal.h"
#include "sys/status.h"
#include "sys/store_files.h"

namespace tarnwick {

class CoreIndex;

// ---- Generation of the store ----------------------------------------------

// One file of the generation signature. `ino` is set only when the file
// exists; the modification time only for snapshot.bin.
struct GenerationFileSig {
  bool exists = false;
  uint64_t ino = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const GenerationFileSig&) const = default;
};

// The files whose replacement (by rename) or creation marks a new store
// generation, in signature order: the seven data files, snapshot.bin,
// checkpoint.pending. Appends change none of the entries.
inline constexpr size_t kGenerationSigFiles = 9;
inline constexpr std::array<const char*, kGenerationSigFiles> kGenerationSigFileNames = {
    store_files::kDocs,        store_files::kIds,           store_files::kIdsOffsets,
    store_files::kTitles,      store_files::kTitlesOffsets, store_files::kMeta,
    store_files::kMetaOffsets, store_files::kSnapshot,      store_files::kCheckpointPending};
using GenerationSig = std::array<GenerationFileSig, kGenerationSigFiles>;

// Whether a data file was replaced between two signatures (a vacuum, which
// renumbers the documents); snapshot.bin and checkpoint.pending are not
// compared.
bool renumbered_since(const GenerationSig& before, const GenerationSig& after);

// The signature of `dir` now (stat, following links). A file that cannot be
// stat'ed counts as absent, so any doubt reads as a changed generation.
GenerationSig storage_generation_sig(const std::string& dir);

// snapshot.bin as a read-only handle saw it when it loaded. A missing file or
// a failed stat is recorded as not existing.
struct SnapshotIdentity {
  bool exists = false;
  uint64_t len = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const SnapshotIdentity&) const = default;
};
SnapshotIdentity snapshot_identity(const std::string& dir);

// What a read-only handle needs to continue replay incrementally: the
// signature and snapshot identity of the generation it loaded, and the log
// offset just past the last record applied. The offset advances only after a
// successful replay, so a failed refresh can be repeated.
struct ReadonlyRefreshState {
  GenerationSig signature;
  SnapshotIdentity snapshot;
  uint64_t offset = 0;
};

// Whether a vacuum is between writing its journal and removing it: true when
// vacuum.journal or vacuum.intent.v2 exists in `dir`. (Existence is all a
// reader needs: any journal, even a damaged one, means the files may be
// swapped under it.) Errors other than "not found" are returned.
Result<bool> vacuum_journal_present(const std::string& dir);

// Ok if the store is still the generation described by `signature` (every
// entry agrees), checkpoint.pending does not exist and no vacuum journal is
// present; otherwise the staleness error "wal.bin changed checkpoint/vacuum
// generation during replay; retry with a fresh reader".
Status validate_replay_generation(const std::string& dir, const GenerationSig& signature);

// ---- Staleness errors -------------------------------------------------------

// An "interrupted" OS error (EINTR) carrying exactly `text`.
Status wal_stale_view_error(std::string text);
// True for errors of the interrupted kind whose text contains "during
// replay": a peer changed the store while a read-only view was assembled.
bool is_wal_stale_view(const Status& status);

// ---- Replay -------------------------------------------------------------------

// A record collected by a read-only replay: its byte offset and its entry.
struct PendingWalEntry {
  uint64_t offset = 0;
  WalEntry entry;
};

// Applies one entry. Delete removes the live document with that id (cannot
// fail); Add inserts through CoreIndex::insert_in_mem_inner with the size
// limits in force now. An Add that cannot be applied fails with the
// "committed but could not be applied" invalid-data error, or, with
// `allow_skip`, prints the skip warning to standard error and succeeds.
Status apply_wal_entry(CoreIndex& index, const WalEntry& entry, uint64_t record_offset,
                       bool allow_skip);

// Validates the generation (on failure nothing is applied and the staleness
// error is returned), then applies `entries` in log order; the first error
// stops and is returned.
Status apply_readonly_wal(const std::string& dir, CoreIndex& index,
                          const std::vector<PendingWalEntry>& entries,
                          const GenerationSig& signature, bool allow_skip);

// True when a complete v2 record with a matching checksum starts anywhere in
// [offset, file_length) of `path`. Scans byte by byte (a payload may contain
// the magic); any I/O error gives false. Reads the range in bounded chunks.
bool intact_record_at_or_after(const std::string& path, uint64_t offset, uint64_t file_length);

// Replays dir/wal.bin from `start_offset` into `index` and returns the offset
// just past the last record applied. Read-only mode needs the `signature` of
// the generation the index was loaded from (a null signature is an internal
// error) and never writes; writable mode ignores it and truncates a torn
// tail (with a warning line on standard error, then file and directory
// syncs). Reads TARNWICK_MAX_WAL_BYTES and TARNWICK_ALLOW_WAL_SKIP.
Result<uint64_t> replay_wal_checked(const std::string& dir, CoreIndex& index, bool writable,
                                    uint64_t start_offset, const GenerationSig* signature);

// Takes in what other handles of the store appended to dir/wal.bin since
// `start_offset` (the log's end as this writable handle last saw it). The
// caller holds the cross-process write lock, so no one appends meanwhile.
// The peers already wrote those documents into the data files and offset
// tables: the index's files are put in adopting mode (DocFiles::adopting)
// after mapping what the peers grew, so each record is checked where the
// log's order places it instead of being written again. Otherwise like a
// writable replay: a torn tail (a peer that died mid-append) is cut off with
// the warning line. Damage, a record not found in place, or an entry that
// cannot be applied is returned as an error, whatever
// TARNWICK_ALLOW_WAL_SKIP says (the caller reloads or asks for a reopen,
// where the escape hatches apply); entries before it stay applied. Returns
// the offset just past the last record taken in.
Result<uint64_t> adopt_wal_records(const std::string& dir, CoreIndex& index, uint64_t start_offset);

// Takes in, without the cross-process write lock, the records a peer
// appended to dir/wal.bin in [start_offset, end): `end` is the log end the
// peer published in the lock file's commit record, so every record before it
// belongs to a finished group whose documents are already in the data files.
// Collects first, as a read-only replay does, proves the store is still the
// generation `signature` describes, then applies in adopting mode
// (checking each document in place, writing nothing). Never modifies a
// file. Returns the offset just past the last record taken in; the
// stale-view error when a peer's checkpoint or vacuum moved the store (then
// nothing was applied); any other error may follow applied entries (the
// caller reloads).
Result<uint64_t> follow_wal_records(const std::string& dir, CoreIndex& index, uint64_t start_offset,
                                    uint64_t end, const GenerationSig& signature);

// Full replay from offset 0. A read-only replay first takes the generation
// signature it validates against.
Result<uint64_t> replay_wal_impl(const std::string& dir, CoreIndex& index, bool writable);

}  // namespace tarnwick
