// The metadata value index: per field, per value key, the internal ids whose
// metadata holds that value (`field_values` of the writer's index, of a
// published Base and of a Delta).
//
// Shapes:
// - FieldValues: field name -> ValueIndex, a small hash map (one entry per
//   field name). Copying it copies the field names and each ValueIndex.
// - ValueIndex: value key -> ValueIds, a TermMap (index/term_map.h): shards
//   of (hash tag, pointer) entries grouped in shared pages. Copying it (a
//   fold, a publication of the delta) copies one pointer per page, whatever
//   the number of values; the writer copies a page, a shard and a ValueIds
//   only when it changes one that a copy still holds.
// - ValueIds: the key and its ids. While a value names at most kSmallLimit
//   documents its ids are a sorted array (inline for one or two ids), 4 bytes
//   per (value, document) pair; beyond that they move to a CowBitmap (chunks
//   shared between copies plus an append-only tail). Most values of fields
//   like a url, a path or a name name one document; a few values (a category)
//   name many, and only those pay for a compressed bitmap.
//
// Sharing with published views: a view holds copies of the maps, hence
// shared pointers to the same pages, shards and ValueIds. The writer changes
// a ValueIds only when its map's path to it (page, shard, object) is owned by
// the writer alone: TermMap::slot() makes the page and the shard unique, and
// ValueIndex::add then copies the object itself when another shard still
// points at it. So an object reachable from a view is never modified, and a
// view never sees a change.
//
// Threads: only the writer (holding its index exclusively) changes a
// FieldValues; any number of readers may read copies of it meanwhile. The
// reference counts are atomic; nothing else is shared mutable state.
//
// Stable API for the snapshot file (encoder and loader):
//   FieldValues::for_each_field_sorted(fn(field, const ValueIndex&)):
//     fields in ascending byte order of their names.
//   ValueIndex::for_each_sorted(fn(key, const ValueIds&)): values in
//     ascending byte order of their keys.
//   ValueIds::for_each(fn(DocId)): ids ascending; or ValueIds::to_bitmap();
//     or, without copying, small_ids() (a sorted span) when bitmap() is null.
//   FieldValues::add(field, key, id) / add_many(field, key, ids, n): the
//     loader's path; ids may come in any order, duplicates are ignored
//     (add_many of a whole decoded bitmap looks the key up once).
// These orders depend only on the content, never on the history of the map.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/bitmap.h"
#include "index/cow_bitmap.h"
#include "index/term_map.h"

namespace tarnwick {

// The ids of one value key. Either a sorted array of at most kSmallLimit ids
// (one or two inline) or a CowBitmap. Copies are deep for the array and share
// chunks for the bitmap (CowBitmap's own copy rules).
class ValueIds {
 public:
  // Largest number of ids kept as a sorted array; one more moves them to a
  // bitmap. Chosen by measurement (bench/value_index_bench.cc): up to here
  // the array is smaller than the bitmap form and intersecting it with a
  // candidate set (one lookup per id) is no slower.
  static constexpr uint32_t kSmallLimit = 32;

  explicit ValueIds(std::string_view key) : term(key) {}
  ValueIds(const ValueIds& o) : term(o.term), n_(o.n_) {
    if (n_ == kBitmapForm) {
      u_.big = new CowBitmap(*o.u_.big);
    } else if (n_ > kInline) {
      cap_ = n_;
      u_.heap = new DocId[cap_];
      std::memcpy(u_.heap, o.u_.heap, n_ * sizeof(DocId));
    } else {
      std::memcpy(u_.inline_ids, o.u_.inline_ids, sizeof u_.inline_ids);
    }
  }
  ValueIds& operator=(const ValueIds&) = delete;
  ~ValueIds() {
    if (n_ == kBitmapForm) {
      delete u_.big;
    } else if (n_ > kInline) {
      delete[] u_.heap;
    }
  }

  // The value key (the name TermMap expects).
  const std::string term;

  uint64_t cardinality() const { return n_ == kBitmapForm ? u_.big->cardinality() : n_; }
  bool empty() const { return n_ == 0; }
  bool contains(DocId id) const {
    if (n_ == kBitmapForm) return u_.big->contains(id);
    const DocId* ids = small_data();
    return std::binary_search(ids, ids + n_, id);
  }
  // The bitmap form, or null while the ids are a sorted array.
  const CowBitmap* bitmap() const { return n_ == kBitmapForm ? u_.big : nullptr; }
  // The sorted array form (empty in the bitmap form).
  std::span<const DocId> small_ids() const {
    if (n_ == kBitmapForm) return {};
    return {small_data(), n_};
  }

  // Calls fn(id) for every id, ascending.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (n_ == kBitmapForm) {
      u_.big->for_each(fn);
      return;
    }
    const DocId* ids = small_data();
    for (uint32_t i = 0; i < n_; ++i) fn(ids[i]);
  }
  Bitmap to_bitmap() const {
    if (n_ == kBitmapForm) return u_.big->to_bitmap();
    Bitmap out;
    out.addMany(n_, small_data());
    return out;
  }

  // Adds an id (any order; an id already present is ignored). Writer only,
  // on an object no copy of the map can reach (see the header comment).
  void add(DocId id) {
    if (n_ == kBitmapForm) {
      u_.big->add(id);
      return;
    }
    DocId* ids = small_data();
    DocId* at = ids + n_;
    if (n_ > 0 && id <= ids[n_ - 1]) {
      at = std::lower_bound(ids, ids + n_, id);
      if (*at == id) return;
    }
    if (n_ == kSmallLimit) {
      to_bitmap_form();
      u_.big->add(id);
      return;
    }
    const size_t pos = static_cast<size_t>(at - ids);
    if (n_ + 1 > kInline) {
      reserve_small(n_ + 1);
      ids = u_.heap;  // small_data() still reads n_, not yet raised
    }
    std::memmove(ids + pos + 1, ids + pos, (n_ - pos) * sizeof(DocId));
    ids[pos] = id;
    ++n_;
  }
  // Adds n ids (any order, duplicates ignored). Writer only, as add().
  void add_many(const DocId* ids, size_t n) {
    if (n_ != kBitmapForm && n_ + n > kSmallLimit) to_bitmap_form();
    if (n_ == kBitmapForm) {
      u_.big->add_many(ids, n);
      return;
    }
    for (size_t i = 0; i < n; ++i) add(ids[i]);
  }

 private:
  static constexpr uint32_t kInline = 2;
  static constexpr uint32_t kBitmapForm = UINT32_MAX;

  DocId* small_data() { return n_ > kInline ? u_.heap : u_.inline_ids; }
  const DocId* small_data() const { return n_ > kInline ? u_.heap : u_.inline_ids; }

  // Room for `want` (kInline < want <= kSmallLimit) ids in u_.heap, holding
  // the current ids; n_ unchanged.
  void reserve_small(uint32_t want) {
    if (n_ > kInline && want <= cap_) return;
    const uint32_t cap = std::min<uint32_t>(kSmallLimit, std::max<uint32_t>(4, cap_ * 2));
    DocId* fresh = new DocId[cap];
    std::memcpy(fresh, small_data(), n_ * sizeof(DocId));
    if (n_ > kInline) delete[] u_.heap;
    u_.heap = fresh;
    cap_ = cap;
  }
  void to_bitmap_form() {
    auto big = std::make_unique<CowBitmap>();
    big->add_many(small_data(), n_);
    if (n_ > kInline) delete[] u_.heap;
    u_.big = big.release();
    n_ = kBitmapForm;
    cap_ = 0;
  }

  uint32_t n_ = 0;    // ids in the array form, or kBitmapForm
  uint32_t cap_ = 0;  // capacity of u_.heap when n_ > kInline
  union {
    DocId inline_ids[kInline];
    DocId* heap;
    CowBitmap* big;
  } u_{};
};

// Set operations with plain bitmaps, as the filter evaluator uses them.
Bitmap operator&(const ValueIds& v, const Bitmap& b);
inline Bitmap operator&(const Bitmap& b, const ValueIds& v) { return v & b; }
Bitmap& operator|=(Bitmap& b, const ValueIds& v);
Bitmap& operator-=(Bitmap& b, const ValueIds& v);
inline bool operator==(const ValueIds& a, const ValueIds& b) {
  return a.to_bitmap() == b.to_bitmap();
}
inline bool operator==(const ValueIds& a, const Bitmap& b) { return a.to_bitmap() == b; }

// The values of one field.
class ValueIndex {
 public:
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const ValueIds* find(std::string_view key) const { return map_.find(key); }
  bool contains(std::string_view key) const { return map_.contains(key); }
  const ValueIds& at(std::string_view key) const {
    const ValueIds* v = find(key);
    if (v == nullptr) throw std::out_of_range("value key not in index");
    return *v;
  }

  // Calls fn(key, const ValueIds&) for every value, in no particular order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    map_.for_each([&](std::string_view key, const ValueIds& ids) { fn(key, ids); });
  }
  // The same in ascending byte order of the keys.
  template <typename Fn>
  void for_each_sorted(Fn&& fn) const {
    std::vector<const ValueIds*> all;
    all.reserve(map_.size());
    map_.for_each([&](std::string_view, const ValueIds& ids) { all.push_back(&ids); });
    std::sort(all.begin(), all.end(),
              [](const ValueIds* a, const ValueIds* b) { return a->term < b->term; });
    for (const ValueIds* ids : all) fn(std::string_view(ids->term), *ids);
  }

  // Adds `id` under `key` (creating the value). Writer only.
  void add(std::string_view key, DocId id) {
    bool created = false;
    auto& slot = map_.slot(key, [](std::string_view k) { return std::make_shared<ValueIds>(k); },
                           &created);
    // The slot's page and shard are this map's own now; the object may
    // still be shared with a copy (a view) that holds the old shard.
    if (!created && slot.use_count() != 1) slot = std::make_shared<ValueIds>(*slot);
    slot->add(id);
  }
  // Adds n ids (any order) under `key` with one lookup. Writer only.
  void add_many(std::string_view key, const DocId* ids, size_t n) {
    if (n == 0) return;
    bool created = false;
    auto& slot = map_.slot(key, [](std::string_view k) { return std::make_shared<ValueIds>(k); },
                           &created);
    if (!created && slot.use_count() != 1) slot = std::make_shared<ValueIds>(*slot);
    slot->add_many(ids, n);
  }

 private:
  TermMap<ValueIds> map_;
};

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
  // The ids of `key` under `field`, or null.
  const ValueIds* find(std::string_view field, std::string_view key) const {
    const ValueIndex* f = find(field);
    return f ? f->find(key) : nullptr;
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
    field_for_write(field).add_many(key, ids, n);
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
