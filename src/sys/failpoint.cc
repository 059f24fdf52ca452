/*
 * Turns vacuum stages into their names and, on every call, compares the persist or vacuum
 * fault-injection variable with a stage name. On a match it returns an interrupted OS error that
 * names the stage. Persist checks get the name directly. Vacuum checks get the enum and convert it
 * to its name first.
 */
#include "sys/failpoint.h"

#include <cerrno>
#include <string>

#include "sys/env_config.h"

namespace tarnwick {
namespace {

Status injected(const char* what, std::string_view stage) {
  // EINTR gives the status its interrupted kind. The message reads, for example, "Injected vacuum
  // failpoint at wal-reset".
  return Status::Os(EINTR).WithMessage(std::string("Injected ") + what + " failpoint at " +
                                       std::string(stage));
}

}  // namespace

std::string_view vacuum_stage_name(VacuumStage stage) {
  switch (stage) {
    case VacuumStage::kPreparing:
      return "preparing";
    case VacuumStage::kReplacingFiles:
      return "replacing-files";
    case VacuumStage::kPostSlotCompaction:
      return "post-slot-compaction";
    case VacuumStage::kPostIntentWrite:
      return "post-intent-write";
    case VacuumStage::kPostFileReplace:
      return "post-file-replace";
    case VacuumStage::kCommitReady:
      return "commit-ready";
    case VacuumStage::kSnapshotTempWritten:
      return "snapshot-temp-written";
    case VacuumStage::kSnapshotReplaced:
      return "snapshot-replaced";
    case VacuumStage::kWalReset:
      return "wal-reset";
  }
  // Reached only for a value outside the nine listed stages, such as a VacuumStage cast from a
  // journal byte of 9.
  return "unknown";
}

Status maybe_persist_fail(std::string_view stage_name) {
  if (config::fail_stage_is(config::kPersistFailStage, stage_name)) {
    return injected("persist", stage_name);
  }
  return Status::Ok();
}

Status maybe_vacuum_fail(VacuumStage stage) {
  const std::string_view name = vacuum_stage_name(stage);
  if (config::fail_stage_is(config::kVacuumFailStage, name)) return injected("vacuum", name);
  return Status::Ok();
}

}  // namespace tarnwick
