// The vacuum's compaction: the live documents of an index rewritten into the
// seven "{name}.vac" data files with dense new ids (0 .. n-1, in the order of
// their old ids), and the compacted index that goes with them, written as
// snapshot.bin.vac and returned for the commit to install.
//
// Id mapping: indexed by old internal id, the new id of each kept document
// and kVacuumDropped for every other id. It preserves order, so a remapped
// bitmap lists its ids in the same relative order as before, and a list
// aligned with a bitmap (term frequencies) stays aligned when it is filtered
// the same way.
//
// vacuum_prepare only reads the index (the caller holds it shared, and the
// cross-process write lock keeps writers out); it writes nothing but the
// ".vac" files. A crash or failure during it leaves the old store untouched
// plus temporary files the next vacuum or open removes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "durability/snapshot_format.h"
#include "index/bitmap.h"
#include "sys/status.h"

namespace tarnwick {

class CoreIndex;

inline constexpr uint32_t kVacuumDropped = UINT32_MAX;

// The compacted index in the snapshot file's form: `valid` is 0 .. n-1,
// `deleted` is empty, lengths and term frequencies are complete.
struct VacuumPrepared {
  SnapshotData data;
  uint64_t doc_count = 0;  // n, the number of kept documents
};

// `ids` rewritten through `mapping`, dropping ids that are not kept.
Bitmap remap_bitmap(const Bitmap& ids, const std::vector<uint32_t>& mapping);

// `ids` and its aligned term-frequency list rewritten through `mapping`:
// the frequency at position p of `tfs` goes with the p-th id of `ids`
// (0 when the list is shorter); dropped ids take their frequency with them.
std::pair<Bitmap, std::vector<uint16_t>> remap_bitmap_with_tf(const Bitmap& ids,
                                                              const std::vector<uint16_t>& tfs,
                                                              const std::vector<uint32_t>& mapping);

// Writes the seven "{name}.vac" files of `dir` (each through a 1 MiB buffer,
// then forced to stable storage) and snapshot.bin.vac (forced, directory
// synced), and returns the compacted index. Term frequencies are remapped
// when the index keeps them; otherwise (a store loaded from a layout without
// them) the kept documents are tokenized again, as insertion does, to build
// postings with frequencies. Document lengths are carried over when the
// index keeps one per id, else recounted the same way. Metadata value keys
// are remapped; an index in the legacy key format instead indexes each kept
// document's stored metadata again, so the compacted index always uses the
// current format. I/O errors are returned; the ".vac" files written so far
// stay for the clean-up.
Result<VacuumPrepared> vacuum_prepare(const CoreIndex& core, const std::string& dir);

}  // namespace tarnwick
