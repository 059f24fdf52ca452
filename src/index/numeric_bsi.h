// Bit-sliced index of one numeric metadata field.
//
// Each value is mapped to an order-preserving 64-bit key (encode). Values are
// held in two parts:
// - the sliced part: slice i holds the ids whose key has bit i set, so an
//   equality or range comparison costs at most 64 bitmap operations
//   restricted to the candidate set, whatever the number of distinct values;
// - the tail: the most recent (id, key) pairs, ids ascending and above every
//   id of the sliced part, in plain arrays that a comparison scans (at most
//   kTailLimit entries). Once the tail is full it is sliced in one step.
//
// Why a tail: new documents arrive with ascending ids, and a published
// snapshot shares the index. Adding a batch's values straight to 64 shared
// slices would copy every slice's last chunk (8 KiB each) at every
// publication; appending them to the tail copies nothing, and slicing the
// tail touches each slice once per kTailLimit values.
//
// Sharing: copying an index copies two pointers and a few scalars. The sliced
// part is copied before a change when anyone else holds it (its CowBitmaps
// then copy only the chunks a change touches). The tail's two arrays (ids
// and keys, appended in step) are append-only arrays shared by the copies
// (index/append_only_array.h): a copy reads only its own first entries.
//
// Invariants: an id has at most one key, held either in the sliced part
// (every slice bit of it set in `exists` too) or in the tail, never both;
// tail ids ascend and exceed every sliced id. `min_key`, `max_key` and
// `bit_depth` cover every key ever inserted: they only widen, so removals
// keep them conservative bounds and the comparisons stay exact. NaN is never
// stored and never matches.
//
// Threads: only the writer (holding the index exclusively) changes an index;
// any number of readers may use copies of it meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "index/append_only_array.h"
#include "index/bitmap.h"
#include "index/cow_bitmap.h"

namespace tarnwick {

class NumericBsiIndex {
 public:
  static constexpr int kSlices = 64;
  static constexpr size_t kTailLimit = 16384;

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
  // insert() of each (ids[i], xs[i]) in order; values of ids that ascend
  // above every id present (a batch of new documents) go to the tail.
  void insert_many(const DocId* ids, const double* xs, size_t n);
  void remove(DocId id);
  // Moves the tail's values into the slices (no change to any answer).
  void flush_tail();

  bool has_value(DocId id) const;
  std::optional<double> get_value(DocId id) const;
  // The keys of many ids at once: `ids` (ascending) must all hold a value;
  // keys[i] receives the key of ids[i]. Costs one intersection per bit slice
  // and a merge walk, instead of 64 membership tests per id as get_value.
  void keys_of(const std::vector<DocId>& ids, std::vector<uint64_t>* keys) const;
  // The ids holding a value, all of them or those among `candidates`.
  Bitmap ids() const;
  Bitmap with_value(const Bitmap& candidates) const;
  uint64_t count() const;
  // Values waiting in the tail (for tests and statistics).
  size_t tail_size() const { return tail_ids_.size(); }

  // Every result is a subset of with_value(candidates).
  Bitmap equal_to(double x, const Bitmap& candidates) const;
  Bitmap greater_than(double x, const Bitmap& candidates) const;           // value > x
  Bitmap less_than_encoded(uint64_t key, const Bitmap& candidates) const;  // key(value) < key
  Bitmap lt(double x, const Bitmap& candidates) const;                     // value < x
  Bitmap gte(double x, const Bitmap& candidates) const;                    // value >= x
  Bitmap lte(double x, const Bitmap& candidates) const;                    // value <= x

  // Converts the legacy form (32 slices over the keys of 32-bit floats, as
  // read from the oldest snapshot layout) by re-inserting each id's value
  // widened to a double; ids whose key decodes to NaN are dropped. The legacy
  // bounds are not needed: insertion recomputes them. Slices past the 32nd
  // are ignored and missing ones read as empty.
  static NumericBsiIndex from_legacy32(const std::vector<Bitmap>& slices32, const Bitmap& exists);

  // Persistence (the snapshot file stores the sliced form): the ids whose
  // key has bit i set, tail included; and an index rebuilt from that form.
  // from_slices keeps only slice bits of ids in `exists` and takes the
  // bounds as given (bit_depth must be below kSlices); `slices` may be
  // shorter than kSlices (missing ones read as empty).
  Bitmap slice_ids(int i) const;
  static NumericBsiIndex from_slices(const std::vector<Bitmap>& slices, const Bitmap& exists,
                                     uint64_t min_key, uint64_t max_key, uint8_t bit_depth);

 private:
  struct Sliced {
    std::array<CowBitmap, kSlices> slices;
    CowBitmap exists;
  };

  void widen_bounds(uint64_t key);
  // Whether id is above every id holding a value.
  bool above_all(DocId id) const;
  void append_tail(DocId id, uint64_t key);
  // Index of id in the tail, or -1.
  long tail_index(DocId id) const;
  Sliced& sliced_for_write();
  // The key assembled from the slices that contain id (0 when none does).
  uint64_t sliced_key(DocId id) const;
  // Tail ids among `candidates` whose key satisfies pred.
  template <typename Pred>
  Bitmap tail_matching(Pred pred, const Bitmap& candidates) const;

  std::shared_ptr<Sliced> sliced_;  // null reads as empty
  // The tail: entry i is (tail_ids_[i], tail_keys_[i]).
  AppendOnlyArray<DocId, 16, kTailLimit> tail_ids_;
  AppendOnlyArray<uint64_t, 16, kTailLimit> tail_keys_;
};

}  // namespace tarnwick
