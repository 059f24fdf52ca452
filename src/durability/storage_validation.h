// Checks of a store's data files before they are mapped and of a loaded
// snapshot before it is trusted: every data file exists, none is absurdly
// large, the three offset tables have one and the same sufficient number of
// slots, and the snapshot only points at bytes and ids the files hold. They
// turn a torn or foreign directory into a clear invalid-data error instead
// of an out-of-bounds read.
//
// Limits are read from the environment at every check:
// TARNWICK_MAX_DOCS_FILE_BYTES (docs.bin, default 64 GiB),
// TARNWICK_MAX_SIDE_FILE_BYTES (ids.bin, titles.bin, metadata.bin, wal.bin;
// 16 GiB), TARNWICK_MAX_OFFSET_SLOTS (offset slots, 100000000).
//
// Only sanitize_storage_files writes (creating missing files, growing the
// offset tables); only clamp_snapshot_file_lengths changes the snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "durability/snapshot_format.h"
#include "sys/status.h"

namespace tarnwick {

// Every store file the open reads (data files, log, snapshot and its
// sidecars, manifest, checkpoint and vacuum files, lock file) that exists is
// a regular file itself, not a symbolic link: a FIFO put in place of one
// would block the open for ever, a device or directory cannot be a store
// file, and a link could lead the store's reads and writes to a file
// outside its directory. Fails with an invalid-data error "{name} in {dir} is not a regular
// file ({kind}); ..." naming the first offender; a failed stat other than
// "not found" is returned.
Status check_store_files_are_regular(const std::string& dir);

// The byte lengths of docs, ids, ids_offsets, titles, titles_offsets,
// metadata, meta_offsets and wal, in that order; a missing file is 0.
using StorageLengths = std::array<uint64_t, 8>;
Result<StorageLengths> storage_lengths(const std::string& dir);

// Offset slots the snapshot needs: one past its largest valid or deleted
// id, the length of doc_offsets, one past the largest ext_to_int value.
uint64_t snapshot_required_slots(const SnapshotData& snapshot);

// Creates missing data files, enforces the size limits and brings the three
// offset tables to max(100000, largest table, required slots) slots, each
// synced, then the directory. A crash while growing leaves tables of
// unequal length, which the next open grows again.
Status sanitize_storage_files(const std::string& dir, const SnapshotData* snapshot);

// Lowers the snapshot's tracked ids/titles/metadata lengths to the files'
// lengths; "ids.bin {old}->{new}, ..." when anything changed.
Result<std::optional<std::string>> clamp_snapshot_file_lengths(SnapshotData& snapshot,
                                                               const std::string& dir);

// The first inconsistency between the snapshot and the files, or ok.
Status validate_snapshot_against_storage(const SnapshotData& snapshot, const std::string& dir);

// The same two against lengths read earlier: an open reads them before
// mapping the files, since mapping may grow a blob and hide a truncation.
std::optional<std::string> clamp_snapshot_to_lengths(SnapshotData& snapshot,
                                                     const StorageLengths& len);
Status validate_snapshot_against_lengths(const SnapshotData& snapshot, const StorageLengths& len);

}  // namespace tarnwick
