// Building a handle's index from the store's files, as an open does. The
// open calls it, and so does a writable handle that must start over because
// another handle rewrote the store or because its own index can no longer be
// trusted (an allocation failed half way through applying a write).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "durability/wal_replay.h"
#include "index/core_index.h"
#include "sys/status.h"

namespace tarnwick {

struct LoadedIndex {
  std::unique_ptr<CoreIndex> index;
  // Offset just past the last log record replayed: where a read-only
  // handle's refresh continues, and the log length a writable handle has
  // taken in.
  uint64_t wal_end = 0;
};

// Opens (writable: creates) the data files of `dir`, loads snapshot.bin (when
// there is one) into a fresh index, and replays wal.bin over it: a writable replay applies entries
// as it reads them and cuts a torn tail (the caller holds the cross-process write lock); a
// read-only replay checks the store's generation before applying anything. Nothing is published:
// the index's live delta is empty and its tracking on, ready for the first fold. Errors are the
// replay's own (staleness of a read-only replay, damage, an entry that cannot be applied) or the
// files' OS errors. `readonly_sig` is the generation a read-only open recorded before reading
// anything: a snapshot that fails to load while the generation moved is a
// peer's publication in progress (transient), not damage.
Result<LoadedIndex> load_index_from_store(const std::string& dir, bool readonly,
                                          const std::optional<GenerationSig>& readonly_sig);

}  // namespace tarnwick
