// The metadata value index: per field, per value key, the internal ids whose
// metadata holds that value (`field_values` of the writer's index, of a
// published Base and of a Delta).
//
// Shapes:
// - FieldValues: field name -> ValueIndex, a small hash map (one entry per
//   field name).
// - ValueIndex: a few immutable sorted runs shared by pointer, plus a head:
//   the writer's private hash map of what was added since the last freeze.
//   A run stores its keys back to back in one string, with each key's ids in
//   one flat id array (about 4 bytes per (value, document) pair plus the key
//   bytes and two offsets per value); a value naming more than kSmallLimit
//   documents of a run keeps them in a compressed bitmap instead. A key's
//   ids are the union of its ids in every run and in the head.
// - Freezing turns the head into a new run; the last two runs are merged
//   while their key counts have the same bit width (a binary counter), so
//   sizes fall geometrically (O(log n) runs, each entry merged about log2 n
//   times in all).
//
// The writer freezes its index before a fold copies it into a Base, and the
// live delta's before a publication copies it (src/mvcc/publish.cc). A copy
// then takes one pointer per run and an empty head: its cost does not grow
// with the number of values. Runs are never modified, and a copy owns its
// own head, so a copy (a published view) never sees a change. Copying
// itself never changes the source (it copies whatever head is left).
//
// Threads: only the writer, holding its index exclusively, adds or
// freezes. Readers of the writer's index under its shared lock, and readers
// of published copies at any time, look up, iterate and copy. Results of
// lookups point into the index and stay valid until the writer next changes
// it (for a published copy: as long as it lives).
//
// Stable API for the snapshot file (encoder and loader):
//   FieldValues::for_each_field_sorted(fn(field, const ValueIndex&)):
//     fields in ascending byte order of their names.
//   ValueIndex::for_each_sorted(fn(key, const ValueLookup&)): values in
//     ascending byte order of their keys, each once.
//   ValueLookup::for_each(fn(DocId)) (ids ascending, each once) or
//     ValueLookup::to_bitmap().
//   FieldValues::add(field, key, id) / add_many(field, key, ids, n): the
//     loader's path; ids may come in any order, duplicates are ignored.
// These orders depend only on the content, never on the history of the index.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/bitmap.h"
#include "index/text_arena.h"

namespace tarnwick {

// One immutable run: keys in ascending byte order, each with its ids.
struct ValueRun {
  std::string keys;               // key i is keys[key_end[i - 1], key_end[i])
  std::vector<uint64_t> key_end;  // one per key
  std::vector<uint64_t> ids_end;  // key i's ids are ids[ids_end[i - 1], ids_end[i])
  std::vector<DocId> ids;         // ascending per key
  // Keys with more than kSmallLimit ids have an empty id range and their ids
  // here, by key index.
  absl::flat_hash_map<uint32_t, std::shared_ptr<const Bitmap>> bitmaps;

  size_t size() const { return key_end.size(); }
  std::string_view key(size_t i) const {
    const uint64_t b = i == 0 ? 0 : key_end[i - 1];
    return std::string_view(keys).substr(b, key_end[i] - b);
  }
  std::span<const DocId> small_ids(size_t i) const {
    const uint64_t b = i == 0 ? 0 : ids_end[i - 1];
    return std::span<const DocId>(ids.data() + b, ids_end[i] - b);
  }
  const Bitmap* bitmap(size_t i) const {
    if (bitmaps.empty()) return nullptr;
    auto it = bitmaps.find(static_cast<uint32_t>(i));
    return it == bitmaps.end() ? nullptr : it->second.get();
  }
  // Index of `k`, or -1.
  long find(std::string_view k) const;
};

// The ids of one key as found in an index: up to one part per run and one
// for the head. Points into the index (see the header comment for how long
// that stays valid). Pointer-like, so that callers can write
// `if (auto ids = index.find(k)) use(*ids)`.
class ValueLookup {
 public:
  struct Part {
    std::span<const DocId> ids;    // ascending
    const Bitmap* bits = nullptr;  // when not null, the part's ids instead
  };

  explicit operator bool() const { return !parts_.empty(); }
  const ValueLookup& operator*() const { return *this; }
  const ValueLookup* operator->() const { return this; }

  bool contains(DocId id) const;
  uint64_t cardinality() const { return to_bitmap().cardinality(); }
  Bitmap to_bitmap() const;
  // Calls fn(id) for every id, ascending, each once.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (parts_.size() == 1 && !parts_[0].bits) {
      for (DocId id : parts_[0].ids) fn(id);
      return;
    }
    for (DocId id : to_bitmap()) fn(id);
  }
  std::span<const Part> parts() const { return parts_; }

  void add_part(Part p) { parts_.push_back(p); }

 private:
  absl::InlinedVector<Part, 4> parts_;
};

// Set operations with plain bitmaps, as the filter evaluator uses them.
Bitmap operator&(const ValueLookup& v, const Bitmap& b);
inline Bitmap operator&(const Bitmap& b, const ValueLookup& v) { return v & b; }
Bitmap& operator|=(Bitmap& b, const ValueLookup& v);
Bitmap& operator-=(Bitmap& b, const ValueLookup& v);
inline bool operator==(const ValueLookup& a, const ValueLookup& b) {
  return a.to_bitmap() == b.to_bitmap();
}
inline bool operator==(const ValueLookup& a, const Bitmap& b) { return a.to_bitmap() == b; }

// The values of one field.
class ValueIndex {
 public:
  // A run holds a key's ids as an array up to this many (4 bytes each), as
  // a compressed bitmap beyond. Measured (malloc'd bytes of a run-optimized
  // Roaring bitmap holding k ids spread over a few million, as the ids of a
  // value usually are): 160 bytes for 1 id, 614 for 8, 1586 for 32, 2389
  // for 128, against 4 k for the array; a bitmap only wins once the ids are
  // many and dense. Intersecting the array with a candidate set costs one
  // lookup per id, a few microseconds at this size.
  static constexpr size_t kSmallLimit = 128;
  // The head is frozen once it holds this many ids, whoever copies the index
  // or not (log replay inserts a whole store before its first publication).
  static constexpr size_t kHeadLimit = 1 << 16;

  // The ids of `key`; empty (false) when absent.
  ValueLookup find(std::string_view key) const;
  bool contains(std::string_view key) const { return static_cast<bool>(find(key)); }
  ValueLookup at(std::string_view key) const {
    ValueLookup v = find(key);
    if (!v) throw std::out_of_range("value key not in index");
    return v;
  }
  bool empty() const { return head_.empty() && runs_.empty(); }
  // Number of distinct keys (walks them all).
  size_t size() const;

  // Calls fn(key, const ValueLookup&) for every key, in ascending byte order
  // of the keys, each once.
  template <typename Fn>
  void for_each_sorted(Fn&& fn) const;
  // The same (the order comes for free).
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for_each_sorted(std::forward<Fn>(fn));
  }

  // Adds `id` under `key` (any order; duplicates ignored). Writer only.
  void add(std::string_view key, DocId id);
  void add_many(std::string_view key, const DocId* ids, size_t n);

  // Moves the head into a run (content unchanged), merging runs to keep
  // their number logarithmic. Writer only.
  void freeze();

  // Number of runs (for tests and statistics).
  size_t run_count() const { return runs_.size(); }

  ValueIndex() = default;
  // A copy shares the runs and owns a copy of the head (keys included).
  ValueIndex(const ValueIndex& o) : runs_(o.runs_), head_ids_(o.head_ids_) { copy_head(o); }
  ValueIndex& operator=(const ValueIndex& o) {
    if (this != &o) {
      runs_ = o.runs_;
      head_.clear();
      head_keys_.clear();
      copy_head(o);
      head_ids_ = o.head_ids_;
    }
    return *this;
  }
  ValueIndex(ValueIndex&&) noexcept = default;
  ValueIndex& operator=(ValueIndex&&) noexcept = default;

 private:
  // A value's ids since the last freeze: most values name one or two
  // documents, kept without an allocation of their own.
  // Keys view head_keys_ (no allocation per key).
  using HeadIds = absl::InlinedVector<DocId, 3>;
  using Head = absl::flat_hash_map<std::string_view, HeadIds>;
  static void add_sorted(HeadIds& ids, DocId id);
  HeadIds& head_entry(std::string_view key);
  void copy_head(const ValueIndex& o);

  std::vector<std::shared_ptr<const ValueRun>> runs_;  // oldest first
  Head head_;
  TextArena head_keys_;  // the bytes of head_'s keys
  size_t head_ids_ = 0;
};

template <typename Fn>
void ValueIndex::for_each_sorted(Fn&& fn) const {
  // A k-way merge of the runs and the sorted head keys.
  std::vector<const std::pair<const std::string_view, HeadIds>*> head;
  head.reserve(head_.size());
  for (const auto& entry : head_) head.push_back(&entry);
  std::sort(head.begin(), head.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::vector<size_t> at(runs_.size(), 0);
  size_t h = 0;
  for (;;) {
    bool any = false;
    std::string_view least;
    for (size_t r = 0; r < runs_.size(); ++r) {
      if (at[r] == runs_[r]->size()) continue;
      const std::string_view k = runs_[r]->key(at[r]);
      if (!any || k < least) least = k;
      any = true;
    }
    if (h < head.size()) {
      const std::string_view k = head[h]->first;
      if (!any || k < least) least = k;
      any = true;
    }
    if (!any) return;
    ValueLookup v;
    for (size_t r = 0; r < runs_.size(); ++r) {
      if (at[r] == runs_[r]->size() || runs_[r]->key(at[r]) != least) continue;
      const Bitmap* bits = runs_[r]->bitmap(at[r]);
      v.add_part({bits ? std::span<const DocId>() : runs_[r]->small_ids(at[r]), bits});
      ++at[r];
    }
    if (h < head.size() && head[h]->first == least) {
      v.add_part({std::span<const DocId>(head[h]->second.data(), head[h]->second.size()), nullptr});
      ++h;
    }
    fn(least, static_cast<const ValueLookup&>(v));
  }
}

// Field name -> its values.
class FieldValues {
 public:
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

  const ValueIndex* find(std::string_view field) const {
    auto it = fields_.find(absl::string_view(field.data(), field.size()));
    return it == fields_.end() ? nullptr : &it->second;
  }
  bool contains(std::string_view field) const { return find(field) != nullptr; }
  const ValueIndex& at(std::string_view field) const {
    const ValueIndex* f = find(field);
    if (f == nullptr) throw std::out_of_range("field not in value index");
    return *f;
  }
  // The ids of `key` under `field`; empty (false) when either is absent.
  ValueLookup find(std::string_view field, std::string_view key) const {
    const ValueIndex* f = find(field);
    return f ? f->find(key) : ValueLookup();
  }

  // Calls fn(field, const ValueIndex&) for every field, in no particular
  // order.
  template <typename Fn>
  void for_each_field(Fn&& fn) const {
    for (const auto& [field, values] : fields_) fn(std::string_view(field), values);
  }
  // The same in ascending byte order of the field names.
  template <typename Fn>
  void for_each_field_sorted(Fn&& fn) const {
    std::vector<const std::pair<const std::string, ValueIndex>*> all;
    all.reserve(fields_.size());
    for (const auto& entry : fields_) all.push_back(&entry);
    std::sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* entry : all) fn(std::string_view(entry->first), entry->second);
  }

  // Adds `id` under `key` of `field` (creating either). Writer only.
  void add(std::string_view field, std::string_view key, DocId id) {
    field_for_write(field).add(key, id);
  }
  // Adds ids (any order) under `key` of `field`: the loader's path.
  void add_many(std::string_view field, std::string_view key, const DocId* ids, size_t n) {
    if (n > 0) field_for_write(field).add_many(key, ids, n);
  }
  // Freezes every field (see ValueIndex::freeze). Writer only.
  void freeze() {
    for (auto& [field, values] : fields_) values.freeze();
  }

 private:
  ValueIndex& field_for_write(std::string_view field) {
    const absl::string_view k(field.data(), field.size());
    auto it = fields_.find(k);
    if (it == fields_.end()) it = fields_.emplace(std::string(field), ValueIndex()).first;
    return it->second;
  }

  absl::flat_hash_map<std::string, ValueIndex> fields_;
};

}  // namespace tarnwick
