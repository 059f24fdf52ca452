#include "handle/load_index.h"

#include <utility>

#include "durability/wal_replay.h"

namespace tarnwick {

Result<LoadedIndex> load_index_from_store(const std::string& dir, bool readonly) {
  LoadedIndex loaded;
  TW_ASSIGN_OR_RETURN(loaded.index, CoreIndex::open(dir, readonly));
  // Nothing is published before the first fold: a delta kept during replay
  // would only double the memory of the replayed postings.
  loaded.index->track_delta = false;
  auto replayed = replay_wal_impl(dir, *loaded.index, !readonly);
  loaded.index->track_delta = true;
  if (!replayed.ok()) return replayed.status();
  loaded.wal_end = *replayed;
  return loaded;
}

}  // namespace tarnwick
