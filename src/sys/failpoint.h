// Fault injection for the checkpoint and the vacuum: a caller checks a named
// stage right after the step it names has completed; when the environment
// variable names that stage the check fails with an "interrupted" OS error,
// leaving the files exactly as a crash at that point would while the process
// keeps running, so the caller's own failure handling is exercised.
//
// The variables are read at every check (never cached): unset costs one
// environment lookup. The value is trimmed of white space and compared with
// the stage name ignoring ASCII case; a name that matches no stage never
// fires.
#pragma once

#include <cstdint>
#include <string_view>

#include "sys/status.h"

namespace tarnwick {

// Checkpoint stages, in the order a checkpoint passes them.
inline constexpr std::string_view kPersistStageManifestRemoved = "manifest-removed";
inline constexpr std::string_view kPersistStageCheckpointPrepared = "checkpoint-prepared";
inline constexpr std::string_view kPersistStageSnapshotReplaced = "snapshot-replaced";
inline constexpr std::string_view kPersistStageManifestWritten = "manifest-written";
inline constexpr std::string_view kPersistStageWalReset = "wal-reset";

// Vacuum stages, by the value a vacuum journal records.
enum class VacuumStage : uint8_t {
  kPreparing = 0,
  kReplacingFiles = 1,
  kPostSlotCompaction = 2,
  kPostIntentWrite = 3,
  kPostFileReplace = 4,
  kCommitReady = 5,
  kSnapshotTempWritten = 6,
  kSnapshotReplaced = 7,
  kWalReset = 8,
};
// "preparing", "replacing-files", ..., "wal-reset".
std::string_view vacuum_stage_name(VacuumStage stage);

// Ok, or "Injected persist failpoint at {stage_name}" (interrupted kind) when
// TARNWICK_PERSIST_FAIL_STAGE names `stage_name`.
Status maybe_persist_fail(std::string_view stage_name);

// Ok, or "Injected vacuum failpoint at {name}" (interrupted kind) when
// TARNWICK_VACUUM_FAIL_STAGE names `stage`.
Status maybe_vacuum_fail(VacuumStage stage);

}  // namespace tarnwick
