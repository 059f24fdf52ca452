// The names of every file a store directory holds, and how a path to one is
// formed. All code that opens, renames or removes a store file takes its name
// from here, so a reader can see the whole directory layout in one place.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::store_files {

// Data files: the four blobs and the three offset tables.
inline constexpr const char* kDocs = "docs.bin";
inline constexpr const char* kIds = "ids.bin";
inline constexpr const char* kIdsOffsets = "ids_offsets.bin";
inline constexpr const char* kTitles = "titles.bin";
inline constexpr const char* kTitlesOffsets = "titles_offsets.bin";
inline constexpr const char* kMeta = "metadata.bin";
inline constexpr const char* kMetaOffsets = "meta_offsets.bin";

// The write-ahead log.
inline constexpr const char* kWal = "wal.bin";

// The checkpointed index, the temporary a checkpoint writes it to, and the
// compacted one a vacuum writes.
inline constexpr const char* kSnapshot = "snapshot.bin";
inline constexpr const char* kSnapshotTmp = "snapshot.bin.tmp";
inline constexpr const char* kSnapshotVac = "snapshot.bin.vac";
// A hard link to the new snapshot while a checkpoint publishes it.
inline constexpr const char* kCheckpointPending = "checkpoint.pending";
// Used only where checkpoint.pending cannot be made a hard link and is
// copied instead.
inline constexpr const char* kCheckpointPendingTmp = "checkpoint.pending.tmp";

// Checksums of the files at rest, and the witness binding snapshot.bin to
// this store's identity.
inline constexpr const char* kIntegrity = "integrity.bin";
inline constexpr const char* kIntegrityTmp = "integrity.bin.tmp";
inline constexpr const char* kSnapshotWitness = "snapshot.witness";
inline constexpr const char* kStoreId = "store.id";
// Small sidecars are written through "{name}.tmp".
inline constexpr const char* kSnapshotWitnessTmp = "snapshot.witness.tmp";
inline constexpr const char* kStoreIdTmp = "store.id.tmp";

// The store's analyzer, written once when a store is created with one, and
// the temporary it is linked from.
inline constexpr const char* kAnalyzer = "analyzer.bin";
inline constexpr const char* kAnalyzerTmp = "analyzer.bin.tmp";

// Vacuum's commit journal and intent files (the last one an older layout).
inline constexpr const char* kVacuumJournal = "vacuum.journal";
inline constexpr const char* kVacuumIntentV2 = "vacuum.intent.v2";
inline constexpr const char* kVacuumIntentLegacy = "vacuum.intent";
// Their atomic-write temporaries, the placeholder the index's descriptors
// point at while the data files are swapped, and the suffix of the compacted
// files ("{name}.vac", snapshot.bin.vac included).
inline constexpr const char* kVacuumJournalTmp = "vacuum.tmp";
inline constexpr const char* kVacuumIntentTmp = "vacuum.intent.tmp";
inline constexpr const char* kVacuumDummy = "vacuum_dummy.tmp";
inline constexpr const char* kVacSuffix = ".vac";

// The cross-process lock file, and the version file of the wrapper layer
// (only read here).
inline constexpr const char* kProcLock = ".proc_lock";
inline constexpr const char* kVersion = ".version";

// `dir`/`name`.
inline std::string path_in(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace tarnwick::store_files
