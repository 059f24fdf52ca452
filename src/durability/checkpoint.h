// The file steps of a checkpoint and of its recovery at open, and the
// process-wide table of checkpoint witnesses.
//
// A checkpoint publishes a new snapshot.bin by giving it a second name,
// checkpoint.pending, before renaming snapshot.bin.tmp over snapshot.bin;
// checkpoint.pending is removed only once the log is empty and the witness
// rewritten. So at any crash point the next writable open finds either no
// checkpoint.pending (the committed state is snapshot.bin + wal.bin), or
// checkpoint.pending differing from snapshot.bin (publication not reached:
// roll back by removing it), or equal to it (published: roll forward by
// emptying the log). The procedure itself is Tarnwick::persist_free
// (handle/persist_ops.cc).
//
// Threads: the witness table has its own mutex; everything else is called
// under the cross-process write guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sys/status.h"

namespace tarnwick {

// snapshot.bin as a handle last saw it; `exists` false for "absent".
struct CheckpointWitness {
  bool exists = false;
  std::optional<std::pair<int64_t, int64_t>> mtime;  // seconds, nanoseconds
  uint64_t len = 0;
  std::optional<uint64_t> ino;
};

// The current witness of dir/snapshot.bin (a failed stat reads as absent).
CheckpointWitness checkpoint_witness(const std::string& dir);

// Whether `recorded` still describes `now`: both absent, or equal length and
// modification time, and equal inode when the recorded one has an inode.
bool checkpoint_witness_agrees(const CheckpointWitness& recorded, const CheckpointWitness& now);

// The process-wide table: `key` is the identity of a handle's index holder.
void record_checkpoint_witness(const void* key, const CheckpointWitness& witness);
std::optional<CheckpointWitness> recorded_checkpoint_witness(const void* key);
void forget_checkpoint_witness(const void* key);

// The refusal of a handle whose recorded witness no longer agrees.
extern const char* const kStaleCheckpointRefusal;

// Gives dir/snapshot.bin.tmp the second name checkpoint.pending (a hard
// link; a synced copy renamed into place where links fail), then syncs the
// directory. "checkpoint.pending already exists; recover it before
// publishing" when the name is taken.
Status prepare_checkpoint(const std::string& dir);

// Removes checkpoint.pending (an error is returned) and syncs the directory.
Status finish_checkpoint(const std::string& dir);

// The open's recovery of an interrupted checkpoint (writable opens only,
// under the write lock, before the snapshot is loaded). Nothing to do
// without checkpoint.pending; otherwise rolls back or forward as above. A
// checkpoint.pending that differs from snapshot.bin is removed unread (the
// old state is whole without it). One equal to snapshot.bin must load as a
// snapshot before the log is emptied; if it does not, the open is refused
// with a message naming the store and TARNWICK_ALLOW_SNAPSHOT_SALVAGE, and
// with `allow_salvage` only the name is removed (the log kept), leaving the
// unreadable snapshot.bin to the open's salvage.
Status recover_interrupted_checkpoint(const std::string& dir, bool allow_salvage);

}  // namespace tarnwick
