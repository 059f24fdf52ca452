// The writer's index behind the handle's read-write lock.
#pragma once

#include <memory>
#include <shared_mutex>

#include "index/core_index.h"

namespace tarnwick {

// Writes take `mu` exclusively, reads of document text and of the core's
// maps take it shared. Shared (by pointer) between the handle, its read
// transactions and the searches in flight, so each can outlive the others.
struct LockedCore {
  std::shared_mutex mu;
  std::unique_ptr<CoreIndex> index;
};

}  // namespace tarnwick
