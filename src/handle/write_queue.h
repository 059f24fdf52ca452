// The writer queue of one handle: writes that arrive while another is being
// made durable wait here and are then committed together, as one group, by
// the first of them (the leader): one process guard, one append of all
// their records in arrival order, one log sync, one apply and publication.
//
// Ownership: a QueuedWrite lives on its caller's stack for the whole call;
// the queue only points at it. A leader reads and fills the members of its
// group while their callers wait; a caller reads its own results only after
// `done` was set under the queue's mutex, and may then return (destroying
// the QueuedWrite), so nothing touches a member after marking it done.
//
// Threads: any number of callers; at most one leader at a time, which is
// always the front of the queue. A group is a prefix of the queue; it is
// bounded by count and bytes (so that a large batch in front does not hold a
// small write back for long) and a write that must see every earlier write
// applied before its own check (`leads_only`) starts a group of its own.
// Members the leader leaves unfinished stay at the front and the first of
// them leads the next group.
//
// The queue is per handle and per process; writers of other processes are
// ordered by the cross-process lock the leader takes for each group.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "sys/thread_annotations.h"

namespace tarnwick {

// Bounds of one group.
inline constexpr size_t kMaxGroupWrites = 128;
inline constexpr uint64_t kMaxGroupBytes = uint64_t{1} << 20;
// A small write in front lets the group grow by at most this much beyond its
// own size, so its latency stays close to a write alone.
inline constexpr uint64_t kSmallWriteGroupSlack = uint64_t{128} << 10;

struct QueuedWrite {
  uint64_t bytes = 0;       // estimated log bytes of the write
  bool leads_only = false;  // may only be the first of a group
  bool done = false;        // guarded by the queue's mutex
  std::condition_variable cv;
};

class WriteQueue {
 public:
  // Queues `w` and blocks until a leader finished it (returns false) or it
  // is the front of the queue and must lead (returns true).
  bool wait_turn(QueuedWrite& w);

  // The group the front write `leader` leads: a prefix of the queue within
  // the bounds above. Called by the leader after wait_turn returned true.
  std::vector<QueuedWrite*> take_group(QueuedWrite& leader);

  // Marks the first `finished` writes of the queue done, wakes their callers
  // and the next leader. The leader's own write is always among them.
  void finish(size_t finished);

  // Test hook: the number of writes queued (finished ones excluded).
  size_t TEST_queued();

 private:
  Mutex mu_;
  std::deque<QueuedWrite*> queue_ TW_GUARDED_BY(mu_);
};

// Test-only fault injection for the write path, switched on by the
// environment variable TARNWICK_TEST_WRITE_FAIL (read at every check):
//   "sync" or "sync:N": the log sync of a group (of at least N members)
//       fails as a device error would (which poisons the handle);
//       "sync:N@MS" fails it after MS milliseconds;
//   "apply": applying the last member of a group that logged records fails
//       before touching the index;
//   "apply-rollback": as "apply", and the log rollback after it fails too;
//   "apply-crash": as "apply", and the process is killed (SIGKILL) between
//       the failed apply and the rollback.
enum class TEST_WriteFault { kNone, kSync, kApply, kApplyRollback, kApplyCrash };
TEST_WriteFault TEST_write_fault();
// For kSync: whether a group of `group_size` members fails its sync.
bool TEST_take_sync_fault(size_t group_size);

// Test-only: a function every write group calls once its records are whole
// in the log (synced, or written out for the scheduled sync) and before it
// applies and publishes them, with the write guard and store_view_mu held
// and no index or log lock. A test parks the writer there to show what
// readers do meanwhile. Null (the default) calls nothing.
using TEST_WriteParkFn = void (*)();
void TEST_set_write_park(TEST_WriteParkFn park);
void TEST_write_park();

}  // namespace tarnwick
