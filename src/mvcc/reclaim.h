// Deferred release of replaced snapshot generations.
//
// Freeing a replaced Base or live delta can take a while; when
// TARNWICK_DEFER_RECLAIM is on (read once per process), retirement hands it
// to one background "tarnwick-reclaim" thread instead of freeing it inside
// the writer's critical section. At most 64 generations wait; beyond that the
// caller frees inline.
#pragma once

#include <memory>

#include "index/delta.h"
#include "mvcc/snapshot.h"

namespace tarnwick {

struct RetiredGeneration {
  std::shared_ptr<Snapshot> snapshot;  // dropping one reference
  std::unique_ptr<Delta> delta;        // freeing the former live delta
};

// Takes ownership; never fails.
void retire(RetiredGeneration generation);

// Introspection for tests: generations queued right now, and whether the
// reclaimer thread has been started in this process.
size_t retire_queue_length();
bool reclaimer_started();

}  // namespace tarnwick
