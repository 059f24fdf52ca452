/*
 * Implements the bit-sliced numeric index. Each double becomes an order-preserving 64-bit key. Ids
 * that ascend above every stored id go into the tail arrays, and flush_tail moves them into the
 * per-bit slices in one pass. Queries scan the tail with tail_matching, then walk the slices from
 * the high bit to the low bit within the candidates, and merge the two results. Every change to
 * the sliced part goes through sliced_for_write, which copies that part when another copy of the
 * index still shares it. The bounds kept by widen_bounds let comparisons return early.
 */
#include "index/numeric_bsi.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tarnwick {
namespace {

constexpr uint64_t kSign64 = uint64_t{1} << 63;
constexpr uint32_t kSign32 = uint32_t{1} << 31;

// Index of the highest set bit; 0 for 0.
int top_bit(uint64_t v) { return v == 0 ? 0 : std::bit_width(v) - 1; }

}  // namespace

// Non-negative values get the sign bit set, so they sort above all negatives. Negative values have
// every bit inverted, so a larger magnitude gives a smaller key. Example: 1.0 (0x3FF0000000000000)
// becomes 0xBFF0000000000000, while -1.0 becomes 0x400FFFFFFFFFFFFF, which is below +0.0's
// 0x8000000000000000.
uint64_t NumericBsiIndex::encode(double x) {
  uint64_t b = std::bit_cast<uint64_t>(x);
  // Without this, -0.0 would encode to 0x7FFFFFFFFFFFFFFF, and equal_to(0.0) would miss it.
  if (b == kSign64) b = 0;  // -0.0 is +0.0
  return (b & kSign64) == 0 ? (b ^ kSign64) : ~b;
}

double NumericBsiIndex::decode(uint64_t key) {
  // A key with the sign bit set came from a non-negative value, so clearing that bit restores it;
  // any other key is inverted back.
  const uint64_t b = (key & kSign64) != 0 ? (key & ~kSign64) : ~key;
  return std::bit_cast<double>(b);
}

uint32_t NumericBsiIndex::encode_f32(float x) {
  uint32_t b = std::bit_cast<uint32_t>(x);
  if (b == kSign32) b = 0;
  return (b & kSign32) == 0 ? (b ^ kSign32) : ~b;
}

float NumericBsiIndex::decode_f32(uint32_t key) {
  const uint32_t b = (key & kSign32) != 0 ? (key & ~kSign32) : ~key;
  return std::bit_cast<float>(b);
}

// The bounds only grow, so removals never make them too tight for the early returns in the
// comparisons.
void NumericBsiIndex::widen_bounds(uint64_t e) {
  min_key = std::min(min_key, e);
  max_key = std::max(max_key, e);
  bit_depth = static_cast<uint8_t>(std::max<int>(bit_depth, top_bit(e)));
}

// The tail is checked first because its last id is the largest id held anywhere.
bool NumericBsiIndex::above_all(DocId id) const {
  if (!tail_ids_.empty()) return id > tail_ids_.back();
  if (!sliced_) return true;
  const std::optional<DocId> last = sliced_->exists.maximum();
  return !last || id > *last;
}

void NumericBsiIndex::append_tail(DocId id, uint64_t key) {
  tail_ids_.push_back(id);
  tail_keys_.push_back(key);
  // Slicing at kTailLimit keeps every tail scan bounded.
  if (tail_ids_.size() >= kTailLimit) flush_tail();
}

long NumericBsiIndex::tail_index(DocId id) const {
  return index_in_ascending(tail_ids_.data(), tail_ids_.size(), id);
}

// A use_count above one means another index copy still reads this Sliced, so the copy is made
// before any write.
NumericBsiIndex::Sliced& NumericBsiIndex::sliced_for_write() {
  if (!sliced_) {
    sliced_ = std::make_shared<Sliced>();
  } else if (sliced_.use_count() != 1) {
    sliced_ = std::make_shared<Sliced>(*sliced_);
  }
  return *sliced_;
}

void NumericBsiIndex::flush_tail() {
  if (tail_ids_.empty()) return;
  Sliced& s = sliced_for_write();
  const DocId* ids = tail_ids_.data();
  const uint64_t* keys = tail_keys_.data();
  const size_t n = tail_ids_.size();
  s.exists.add_many(ids, n);
  uint64_t any_bits = 0;
  // ORing all the keys shows which slices receive any id, so untouched slices are skipped
  // entirely.
  for (size_t i = 0; i < n; ++i) any_bits |= keys[i];
  // Per slice, the ids whose key has its bit: a branch-free compaction (the
  // bits of random values defeat branch prediction).
  std::vector<DocId> with_bit(n);
  while (any_bits != 0) {
    const int b = std::countr_zero(any_bits);
    any_bits &= any_bits - 1;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      // Every id is written, but k advances only when bit b is set. This leaves with_bit[0, k)
      // holding the ids with that bit, still ascending, without a branch.
      with_bit[k] = ids[i];
      k += (keys[i] >> b) & 1;
    }
    s.slices[b].add_many(with_bit.data(), k);
  }
  // Clearing the tail after slicing keeps each id in exactly one of the two parts.
  tail_ids_.clear();
  tail_keys_.clear();
}

void NumericBsiIndex::insert(DocId id, double x) {
  if (std::isnan(x)) return;
  const uint64_t e = encode(x);
  widen_bounds(e);
  // This is the fast path for new documents: no slice is touched.
  if (above_all(id)) {
    append_tail(id, e);
    return;
  }
  // An id at or below one present: possibly a new value for an id that has
  // one. Work on the slices alone.
  flush_tail();
  Sliced& s = sliced_for_write();
  // An id holds one value: a repeated insert (e.g. a field given twice in one
  // object) must not OR two keys into a third value, so the slices where the
  // old and new keys differ are flipped; untouched bitmaps stay shared with
  // earlier copies.
  uint64_t changed = e;
  // Example: old key 0b1010 and new key 0b0110 give changed = 0b1100. Bit 2 is set in e, so id is
  // added to slice 2; bit 3 is not, so id is removed from slice 3.
  if (s.exists.contains(id)) {
    changed ^= sliced_key(id);
  } else {
    s.exists.add(id);
  }
  while (changed != 0) {
    const int i = std::countr_zero(changed);
    changed &= changed - 1;
    if ((e >> i) & 1) {
      s.slices[i].add(id);
    } else {
      s.slices[i].remove(id);
    }
  }
}

void NumericBsiIndex::insert_many(const DocId* ids, const double* xs, size_t n) {
  if (n == 0) return;
  // The tail path needs the first id above everything stored and each later id above the one
  // before it. Otherwise every pair falls back to insert().
  bool ascending = above_all(ids[0]);
  for (size_t i = 1; ascending && i < n; ++i) ascending = ids[i] > ids[i - 1];
  if (!ascending) {
    for (size_t i = 0; i < n; ++i) insert(ids[i], xs[i]);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(xs[i])) continue;
    const uint64_t e = encode(xs[i]);
    widen_bounds(e);
    append_tail(ids[i], e);
  }
}

void NumericBsiIndex::remove(DocId id) {
  // An id at or above the tail's first id can only be in the tail. If it is there, flushing moves
  // it into the slices, and the code below removes it.
  if (!tail_ids_.empty() && id >= tail_ids_.front()) {
    // Tail ids are above every sliced id: the id is in the tail or nowhere.
    if (tail_index(id) < 0) return;
    flush_tail();
  }
  // Slices hold only ids of `exists`, so an id outside it touches nothing.
  if (!sliced_ || !sliced_->exists.contains(id)) return;
  Sliced& s = sliced_for_write();
  s.exists.remove(id);
  for (CowBitmap& slice : s.slices) slice.remove(id);
}

// This costs one membership test per slice (64 in all); keys_of batches the same work.
uint64_t NumericBsiIndex::sliced_key(DocId id) const {
  uint64_t e = 0;
  if (!sliced_) return e;
  for (int i = 0; i < kSlices; ++i) {
    if (sliced_->slices[i].contains(id)) e |= uint64_t{1} << i;
  }
  return e;
}

bool NumericBsiIndex::has_value(DocId id) const {
  if (!tail_ids_.empty() && id >= tail_ids_.front()) return tail_index(id) >= 0;
  return sliced_ && sliced_->exists.contains(id);
}

std::optional<double> NumericBsiIndex::get_value(DocId id) const {
  if (!tail_ids_.empty() && id >= tail_ids_.front()) {
    const long i = tail_index(id);
    if (i < 0) return std::nullopt;
    return decode(tail_keys_[i]);
  }
  if (!sliced_ || !sliced_->exists.contains(id)) return std::nullopt;
  return decode(sliced_key(id));
}

template <typename Pred>
Bitmap NumericBsiIndex::tail_matching(Pred pred, const Bitmap& candidates) const {
  Bitmap out;
  if (tail_ids_.empty()) return out;
  // The buffer is reused per thread to avoid an allocation on each query. It stays ascending
  // because tail ids ascend.
  thread_local std::vector<DocId> hits;
  hits.clear();
  const DocId* ids = tail_ids_.data();
  const uint64_t* keys = tail_keys_.data();
  for (size_t i = 0; i < tail_ids_.size(); ++i) {
    if (pred(keys[i])) hits.push_back(ids[i]);
  }
  out.addMany(hits.size(), hits.data());
  out &= candidates;
  return out;
}

void NumericBsiIndex::keys_of(const std::vector<DocId>& ids, std::vector<uint64_t>* keys) const {
  keys->assign(ids.size(), 0);
  if (ids.empty()) return;
  if (sliced_) {
    Bitmap wanted;
    wanted.addMany(ids.size(), ids.data());
    std::vector<DocId> with_bit;
    for (int i = 0; i < kSlices; ++i) {
      if (sliced_->slices[i].isEmpty()) continue;
      const Bitmap bits = sliced_->slices[i] & wanted;
      with_bit.resize(bits.cardinality());
      bits.toUint32Array(with_bit.data());
      // Both ascending: one forward walk over `ids` per slice.
      size_t p = 0;
      // The walk relies on the precondition that every id with a bit is in `ids`; otherwise p
      // would run past the end.
      for (DocId id : with_bit) {
        while (ids[p] < id) ++p;
        (*keys)[p] |= uint64_t{1} << i;
      }
    }
  }
  if (!tail_ids_.empty()) {
    const DocId* tail = tail_ids_.data();
    const size_t n = tail_ids_.size();
    // Only ids at or above the tail's first id can be in the tail. Those ids have no slice bits,
    // so plain assignment is enough.
    auto from = std::lower_bound(ids.begin(), ids.end(), tail[0]);
    for (auto it = from; it != ids.end(); ++it) {
      const long t = index_in_ascending(tail, n, *it);
      if (t >= 0) (*keys)[it - ids.begin()] = tail_keys_[t];
    }
  }
}

Bitmap NumericBsiIndex::ids() const {
  Bitmap out = sliced_ ? sliced_->exists.to_bitmap() : Bitmap();
  if (!tail_ids_.empty()) out.addMany(tail_ids_.size(), tail_ids_.data());
  return out;
}

Bitmap NumericBsiIndex::with_value(const Bitmap& candidates) const {
  Bitmap out = sliced_ ? sliced_->exists & candidates : Bitmap();
  out |= tail_matching([](uint64_t) { return true; }, candidates);
  return out;
}

uint64_t NumericBsiIndex::count() const {
  // The sliced part and the tail are disjoint, so the sum counts each id once.
  return (sliced_ ? sliced_->exists.cardinality() : 0) + tail_ids_.size();
}

Bitmap NumericBsiIndex::equal_to(double x, const Bitmap& candidates) const {
  if (std::isnan(x)) return Bitmap();
  const uint64_t e = encode(x);
  // No stored key has a bit above bit_depth, so a key that needs one cannot match.
  if (top_bit(e) > bit_depth) return Bitmap();
  Bitmap r = tail_matching([e](uint64_t k) { return k == e; }, candidates);
  if (!sliced_) return r;
  const Sliced& s = *sliced_;
  Bitmap eq = s.exists & candidates;
  // After step i, eq holds the ids whose key agrees with e in bits 0..i. The bits above bit_depth
  // are 0 in both e and every stored key.
  for (int i = 0; i <= bit_depth && !eq.isEmpty(); ++i) {
    if ((e >> i) & 1) {
      // e needs bit i but no stored id has it, so nothing in the sliced part can be equal.
      if (s.slices[i].isEmpty()) return r;
      eq &= s.slices[i];
    } else {
      eq -= s.slices[i];
    }
  }
  return r |= eq;
}

Bitmap NumericBsiIndex::greater_than(double x, const Bitmap& candidates) const {
  if (std::isnan(x)) return Bitmap();
  const uint64_t e = encode(x);
  // No stored key exceeds max_key, and every key is at least min_key, so both checks give exact
  // answers.
  if (e >= max_key) return Bitmap();
  if (e < min_key) return with_value(candidates);
  Bitmap gt = tail_matching([e](uint64_t k) { return k > e; }, candidates);
  if (!sliced_) return gt;
  const Sliced& s = *sliced_;
  Bitmap eq = s.exists & candidates;
  const int top = std::max<int>(bit_depth + 1, std::bit_width(e));
  // eq holds the ids equal to e in every bit above i. At the first bit where e has 0 and the key
  // has 1, the value is greater. Example: e=0b100 and key=0b110 agree at bit 2 and split at bit 1,
  // so the id goes to gt.
  for (int i = top - 1; i >= 0 && !eq.isEmpty(); --i) {
    const bool bit = (e >> i) & 1;
    if (s.slices[i].isEmpty()) {
      // Nobody has bit i: all of eq is below e when e has it, equal so far
      // otherwise.
      if (bit) eq = Bitmap();
      continue;
    }
    if (bit) {
      eq &= s.slices[i];
    } else {
      gt |= eq & s.slices[i];
      eq -= s.slices[i];
    }
  }
  return gt;
}

Bitmap NumericBsiIndex::less_than_encoded(uint64_t key, const Bitmap& candidates) const {
  if (key <= min_key) return Bitmap();
  if (key > max_key) return with_value(candidates);
  Bitmap lt = tail_matching([key](uint64_t k) { return k < key; }, candidates);
  if (!sliced_) return lt;
  const Sliced& s = *sliced_;
  Bitmap eq = s.exists & candidates;
  const int top = std::max<int>(bit_depth + 1, std::bit_width(key));
  // This mirrors greater_than: where key has 1 and the stored key has 0, the value is smaller.
  // Example: key=0b101 and a stored 0b100 agree down to bit 0, where the stored key has 0, so the
  // id goes to lt.
  for (int i = top - 1; i >= 0 && !eq.isEmpty(); --i) {
    const bool bit = (key >> i) & 1;
    if (s.slices[i].isEmpty()) {
      if (bit) {
        lt |= eq;
        eq = Bitmap();
      }
      continue;
    }
    if (bit) {
      lt |= eq - s.slices[i];
      eq &= s.slices[i];
    } else {
      eq -= s.slices[i];
    }
  }
  return lt;
}

Bitmap NumericBsiIndex::lt(double x, const Bitmap& candidates) const {
  if (std::isnan(x)) return Bitmap();
  return less_than_encoded(encode(x), candidates);
}

Bitmap NumericBsiIndex::gte(double x, const Bitmap& candidates) const {
  if (std::isnan(x)) return Bitmap();
  // The complement within the ids that hold a value: value >= x means it is not less than x.
  return with_value(candidates) - less_than_encoded(encode(x), candidates);
}

Bitmap NumericBsiIndex::lte(double x, const Bitmap& candidates) const {
  if (std::isnan(x)) return Bitmap();
  const uint64_t e = encode(x);
  // Comparing against e+1 turns <= into <. This check stops e+1 from wrapping around to 0.
  if (e == UINT64_MAX) return with_value(candidates);
  return less_than_encoded(e + 1, candidates);
}

NumericBsiIndex NumericBsiIndex::from_legacy32(const std::vector<Bitmap>& slices32,
                                               const Bitmap& exists) {
  NumericBsiIndex out;
  const size_t n = std::min<size_t>(slices32.size(), 32);
  // `exists` iterates in ascending order, so each insert takes the tail path, and the tail is
  // flushed every kTailLimit ids.
  for (DocId id : exists) {
    uint32_t key = 0;
    for (size_t i = 0; i < n; ++i) {
      if (slices32[i].contains(id)) key |= uint32_t{1} << i;
    }
    const float f = decode_f32(key);
    if (std::isnan(f)) continue;
    out.insert(id, static_cast<double>(f));
  }
  return out;
}

Bitmap NumericBsiIndex::slice_ids(int i) const {
  // The bitmap combines the sliced ids with the tail ids whose key has bit i, so the result
  // matches the index as a whole.
  Bitmap out = sliced_ ? sliced_->slices[i].to_bitmap() : Bitmap();
  std::vector<DocId> hits;
  for (size_t k = 0; k < tail_ids_.size(); ++k) {
    if ((tail_keys_[k] >> i) & 1) hits.push_back(tail_ids_[k]);
  }
  out.addMany(hits.size(), hits.data());
  return out;
}

NumericBsiIndex NumericBsiIndex::from_slices(const std::vector<Bitmap>& slices,
                                             const Bitmap& exists, uint64_t min_key,
                                             uint64_t max_key, uint8_t bit_depth) {
  NumericBsiIndex out;
  out.min_key = min_key;
  out.max_key = max_key;
  out.bit_depth = bit_depth;
  // With no ids, sliced_ stays null, but the given bounds are still kept.
  if (exists.isEmpty()) return out;
  Sliced& s = out.sliced_for_write();
  s.exists = CowBitmap(exists);
  for (size_t i = 0; i < slices.size() && i < kSlices; ++i) {
    // Intersecting with `exists` keeps every slice id inside `exists`, which remove() and
    // sliced_key rely on.
    if (!slices[i].isEmpty()) s.slices[i] = CowBitmap(slices[i] & exists);
  }
  return out;
}

}  // namespace tarnwick
