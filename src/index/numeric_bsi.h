// Bit-sliced index of one numeric metadata field.
//
// Each value is mapped to an order-preserving 64-bit key (encode) and slice i
// holds the ids whose key has bit i set, so an equality or range comparison
// costs at most 64 bitmap operations restricted to the candidate set,
// whatever the number of distinct values.
//
// Invariants: every id of a slice is in `exists`; an id has one key (the
// bits of the slices that contain it). `min_key`, `max_key` and `bit_depth`
// cover every key ever inserted: they only widen, so removals keep them
// conservative bounds and the comparisons stay exact. NaN is never stored and
// never matches.
//
// Sharing: each slice and `exists` is a CowBitmap, so copying an index copies
// chunk pointers, not bitmaps. The writer shares an index with
// published snapshots and copies it before a change (make_unique_cow); the
// copy then copies only the chunks a change touches (an insert: the chunk of
// the id in `exists` and in the slices of the key's set bits; a remove: in the
// bitmaps that contain the id). A bitmap reachable from another copy of the index is never modified
// in place, so a snapshot keeps answering from the bits it was published with.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "index/bitmap.h"
#include "index/cow_bitmap.h"

namespace tarnwick {

struct NumericBsiIndex {
  static constexpr int kSlices = 64;

  std::array<CowBitmap, kSlices> slices;
  CowBitmap exists;
  uint64_t min_key = UINT64_MAX;  // UINT64_MAX when nothing was ever inserted
  uint64_t max_key = 0;           // 0 when nothing was ever inserted
  uint8_t bit_depth = 0;          // highest bit set in any inserted key

  // Order-preserving key: encode(a) < encode(b) exactly when a < b; -0.0 and
  // +0.0 share the key 0x8000000000000000. decode inverts it (giving +0.0).
  static uint64_t encode(double x);
  static double decode(uint64_t key);
  // The same encoding over the bits of a 32-bit float (the legacy form).
  static uint32_t encode_f32(float x);
  static float decode_f32(uint32_t key);

  // Stores x for id; NaN is ignored. A second insert of the same id replaces
  // its value.
  void insert(DocId id, double x);
  // insert() of each (ids[i], xs[i]) in order, touching each bitmap once when
  // the ids ascend above every id present (a batch of new documents).
  void insert_many(const DocId* ids, const double* xs, size_t n);
  void remove(DocId id);

  // Every result is a subset of exists ∩ candidates.
  Bitmap equal_to(double x, const Bitmap& candidates) const;
  Bitmap greater_than(double x, const Bitmap& candidates) const;           // value > x
  Bitmap less_than_encoded(uint64_t key, const Bitmap& candidates) const;  // key(value) < key
  Bitmap lt(double x, const Bitmap& candidates) const;                     // value < x
  Bitmap gte(double x, const Bitmap& candidates) const;                    // value >= x
  Bitmap lte(double x, const Bitmap& candidates) const;                    // value <= x

  std::optional<double> get_value(DocId id) const;

  // Converts the legacy form (32 slices over the keys of 32-bit floats, as
  // read from the oldest snapshot layout) by re-inserting each id's value
  // widened to a double; ids whose key decodes to NaN are dropped. The legacy
  // bounds are not needed: insertion recomputes them. Slices past the 32nd
  // are ignored and missing ones read as empty.
  static NumericBsiIndex from_legacy32(const std::vector<Bitmap>& slices32, const Bitmap& exists);

 private:
  // The key assembled from the slices that contain id (0 when none does).
  uint64_t key_of(DocId id) const;
};

}  // namespace tarnwick
