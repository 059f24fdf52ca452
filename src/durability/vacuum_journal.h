// The vacuum's commit journal and intent, its temporary files, and the
// decision a writable open takes about an interrupted vacuum.
//
// vacuum.journal is one compact JSON object, always replaced atomically
// (through vacuum.tmp), naming the last stage the vacuum reached:
//   {"mode":"Rewrite","stage":"Preparing","created_at_epoch_ms":N,
//    "original_capacity":N,"desired_capacity":N}
// Stage 0 (Preparing) can be abandoned: the old files are untouched and only
// temporary files exist. From stage 1 (ReplacingFiles) to stage 7
// (SnapshotReplaced) the old data files may already be replaced by the
// compacted ones, so the vacuum can only be finished (rolled forward). At
// stage 8 (WalReset) everything is committed but the clean-up.
//
// vacuum.intent.v2 ("tarnwick-vacuum-intent-v2", written through
// vacuum.intent.tmp) marks a commit in progress: an intent without a
// readable journal means the journal was lost or damaged after the commit
// point, and the open refuses rather than guess.
//
// Free functions, no shared state; callers hold the cross-process write lock
// (the read-only check reads only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/failpoint.h"
#include "sys/status.h"
#include "sys/store_files.h"

namespace tarnwick {

enum class VacuumMode : uint8_t { kRewrite = 0, kInPlace = 1 };

struct VacuumJournal {
  VacuumMode mode = VacuumMode::kRewrite;
  VacuumStage stage = VacuumStage::kPreparing;
  uint64_t created_at_epoch_ms = 0;
  uint64_t original_capacity = 0;
  uint64_t desired_capacity = 0;
};

// "Preparing", "ReplacingFiles", ..., "WalReset" (the journal's spelling).
std::string_view vacuum_stage_journal_name(VacuumStage stage);
// Stages 1 to 7: past the commit point, before the log was emptied.
bool vacuum_stage_past_commit(VacuumStage stage);

// The journal's bytes, and back. Parsing accepts members in any order and
// ignores unknown ones; all five are required. A failure is an invalid-data
// error carrying the parser's message.
std::string encode_vacuum_journal(const VacuumJournal& journal);
Result<VacuumJournal> parse_vacuum_journal(std::string_view bytes);

// The result of loading vacuum.journal.
struct JournalLoad {
  enum class State : uint8_t { kAbsent, kDamaged, kPresent };
  State state = State::kAbsent;
  VacuumJournal journal;  // kPresent
  Status error;           // kDamaged: the read or parse error
};
// Absent when the file cannot be stat'ed; otherwise read whole and parsed;
// a read error or a parse failure is reported as damaged.
JournalLoad load_vacuum_journal(const std::string& dir);

// Replaces vacuum.journal atomically and durably.
Status save_vacuum_journal(const std::string& dir, const VacuumJournal& journal);
// Sets the stage, saves the journal, then checks that stage's failpoint.
Status write_vacuum_stage(const std::string& dir, VacuumJournal& journal, VacuumStage stage);

// vacuum.intent.v2, written atomically and durably.
Status write_vacuum_intent(const std::string& dir);
// Remove the file (and force the directory to stable storage) when it
// exists; a missing file is success.
Status clear_vacuum_intent(const std::string& dir);
Status clear_vacuum_journal(const std::string& dir);

// Removes the seven "{name}.vac" files, snapshot.bin.tmp, vacuum_dummy.tmp,
// vacuum.tmp and vacuum.intent.tmp where present (failures ignored), then
// every other regular file whose name ends in ".vac". Only a failure to
// list the directory is returned.
Status cleanup_vacuum_temp_artifacts(const std::string& dir);

// Step 4 of a writable open: what an interrupted vacuum left is cleaned up,
// or refused (intent without a readable journal), or rolled forward (a
// journal past the commit point). A read-only open only checks: while
// vacuum.journal exists (whatever it holds) it is refused with
// kVacuumCommittingRefusal (transient), since no coherent view can be
// loaded; it repairs nothing.
Status recover_interrupted_vacuum(const std::string& dir, bool readonly);

// The refusal of a read-only open during a vacuum's commit. The run of 18
// spaces is part of the message callers match on.
inline constexpr const char* kVacuumCommittingRefusal =
    "Tarnwick: a vacuum is committing on this store; a read-only handle cannot"
    "                  open a coherent view right now. Retry.";

// The seven data files in the order the vacuum renames them.
inline constexpr const char* kVacuumFileOrder[] = {
    store_files::kDocs,          store_files::kIds,  store_files::kIdsOffsets, store_files::kTitles,
    store_files::kTitlesOffsets, store_files::kMeta, store_files::kMetaOffsets};

}  // namespace tarnwick
