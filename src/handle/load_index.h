// Building a handle's index from the store's files, as an open does. The
// open calls it, and so does a writable handle that must start over because
// another handle rewrote the store or because its own index can no longer be
// trusted (an allocation failed half way through applying a write).
//
// A writable load runs under the cross-process write lock, after the open's
// checkpoint and vacuum recovery; it may create the data files, grow the
// offset tables and cut a torn log tail. A read-only load takes no lock and
// never creates, truncates or extends a file: it proves instead, through the
// generation signature taken before it read anything, that no checkpoint or
// vacuum replaced files under it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "durability/wal_replay.h"
#include "index/core_index.h"
#include "sys/status.h"

namespace tarnwick {

struct LoadRequest {
  bool readonly = false;
  // The store's analyzer: the index is built with it, and the log replayed
  // through it.
  const Analyzer* analyzer = &Analyzer::standard();
  // Read-only loads only: the generation the open recorded before reading
  // anything. A snapshot that fails to load (or to validate) while the
  // generation moved is a peer's publication in progress (transient), not
  // damage.
  std::optional<GenerationSig> readonly_sig;
  // A writable open whose snapshot.bin cannot be read or fails validation
  // discards it (with a warning, removing the witness and store identity)
  // and rebuilds the store from wal.bin alone, instead of refusing.
  bool allow_salvage = false;
};

struct LoadedIndex {
  std::unique_ptr<CoreIndex> index;
  // Offset just past the last log record replayed: where a read-only
  // handle's refresh continues, and the log length a writable handle has
  // taken in.
  uint64_t wal_end = 0;
  // The snapshot was discarded under allow_salvage; the index holds only
  // what the log held.
  bool salvaged = false;
  // The length of wal.bin before replay (0 when missing), or nullopt when it
  // could not be read.
  std::optional<uint64_t> wal_len_at_open;
};

// The open's snapshot, validation, index and replay steps: verifies the
// snapshot witness, loads snapshot.bin (checksummed against the witness when
// one verified), sanitizes the data files against it (writable), clamps its
// tracked blob lengths, validates it against the files, builds the index
// over the data files with the snapshot installed, and replays wal.bin over
// it. Nothing is published: the index's live delta is empty and its
// tracking on, ready for the first fold.
//
// Errors carry the open's texts: the snapshot refusals ("Tarnwick
// snapshot.bin exists but could not be read (...)", "Tarnwick snapshot.bin
// does not match the data files (...)") and the read-only race (transient)
// as I/O errors; a read-only replay overtaken by a publication as the
// replay's stale-view error (is_wal_stale_view); other replay, sanitize and
// file errors as the layers report them.
Result<LoadedIndex> load_index_from_store(const std::string& dir, const LoadRequest& request);

// The refusal of a snapshot that fails validation against the data files.
Status snapshot_mismatch_refusal(const Status& reason);

}  // namespace tarnwick
