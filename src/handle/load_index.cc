#include "handle/load_index.h"

#include <utility>

#include "durability/snapshot_index.h"
#include "durability/snapshot_witness.h"
#include "durability/storage_validation.h"
#include "durability/wal_replay.h"
#include "sys/store_files.h"

namespace tarnwick {
namespace {

// The open's snapshot step: the checkpointed index, when snapshot.bin
// exists, is loaded into the fresh index (which builds lists of its own)
// before the log is replayed over it. A read-only open whose load fails
// while a peer is publishing a checkpoint or vacuum (its generation moved)
// reports a transient state rather than damage.
Status load_checkpoint(const std::string& dir, CoreIndex& index,
                       const std::optional<GenerationSig>& readonly_sig,
                       const StorageLengths& lengths_before_open) {
  // A writable load (under the write lock, after recovery) first proves
  // that snapshot.bin is the one this store's last checkpoint published,
  // then that its bytes match. A read-only load may run while a peer
  // publishes (the witness follows the snapshot by a few steps) and only
  // checks that it decodes.
  std::optional<uint32_t> expected_crc;
  if (!readonly_sig) {
    auto witnessed = verify_snapshot_witness(dir);
    if (!witnessed.ok()) return snapshot_unreadable_refusal(witnessed.status());
    if (*witnessed) expected_crc = (*witnessed)->crc;
  }
  Status st = load_snapshot_into(dir, index, expected_crc, &lengths_before_open);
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

Result<LoadedIndex> load_index_from_store(const std::string& dir, bool readonly,
                                          const std::optional<GenerationSig>& readonly_sig) {
  LoadedIndex loaded;
  // A writable load (under the write lock) first makes the data files
  // exist, checks their sizes and equalizes the offset tables.
  if (!readonly) TW_RETURN_IF_ERROR(sanitize_storage_files(dir, nullptr));
  TW_ASSIGN_OR_RETURN(StorageLengths lengths, storage_lengths(dir));
  TW_ASSIGN_OR_RETURN(loaded.index, CoreIndex::open(dir, readonly));
  TW_RETURN_IF_ERROR(load_checkpoint(dir, *loaded.index, readonly_sig, lengths));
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
