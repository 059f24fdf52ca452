// The writer's index behind the handle's read-write lock.
#pragma once

#include <memory>

#include "index/core_index.h"
#include "sys/thread_annotations.h"

namespace tarnwick {

// Writes take `mu` exclusively, reads of document text and of the core's
// maps take it shared. Shared (by pointer) between the handle, its read
// transactions and the searches in flight, so each can outlive the others.
// `index` (the pointer, replaced by a vacuum and a reload) and the CoreIndex
// it owns are both guarded by `mu`.
//
// `analyzer` is the store's analyzer, the same as `index->analyzer`; it is set
// before the struct is shared and never changes (a vacuum's new index gets
// the same one), so searches read it without the lock.
struct LockedCore {
  const Analyzer* analyzer = &Analyzer::standard();
  SharedMutex mu;
  std::unique_ptr<CoreIndex> index TW_GUARDED_BY(mu) TW_PT_GUARDED_BY(mu);
};

}  // namespace tarnwick
