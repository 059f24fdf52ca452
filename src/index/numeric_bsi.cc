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

uint64_t NumericBsiIndex::encode(double x) {
  uint64_t b = std::bit_cast<uint64_t>(x);
  if (b == kSign64) b = 0;  // -0.0 is +0.0
  return (b & kSign64) == 0 ? (b ^ kSign64) : ~b;
}

double NumericBsiIndex::decode(uint64_t key) {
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

void NumericBsiIndex::insert(DocId id, double x) {
  if (std::isnan(x)) return;
  const uint64_t e = encode(x);
  // An id holds one value: a repeated insert (e.g. a field given twice in one
  // object) must not OR two keys into a third value, so the slices where the
  // old and new keys differ are flipped; untouched bitmaps stay shared with
  // earlier copies.
  uint64_t changed = e;
  if (exists.contains(id)) {
    changed ^= key_of(id);
  } else {
    exists.add(id);
  }
  min_key = std::min(min_key, e);
  max_key = std::max(max_key, e);
  bit_depth = static_cast<uint8_t>(std::max<int>(bit_depth, top_bit(e)));
  while (changed != 0) {
    const int i = std::countr_zero(changed);
    changed &= changed - 1;
    if ((e >> i) & 1) {
      slices[i].add(id);
    } else {
      slices[i].remove(id);
    }
  }
}

void NumericBsiIndex::insert_many(const DocId* ids, const double* xs, size_t n) {
  std::optional<DocId> last = exists.maximum();
  for (size_t i = 0; i < n; ++i) {
    if (last && ids[i] <= *last) {
      for (size_t j = 0; j < n; ++j) insert(ids[j], xs[j]);
      return;
    }
    last = ids[i];
  }
  std::vector<DocId> fresh;
  std::vector<uint64_t> keys;
  fresh.reserve(n);
  keys.reserve(n);
  uint64_t any_bits = 0;
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(xs[i])) continue;
    const uint64_t e = encode(xs[i]);
    fresh.push_back(ids[i]);
    keys.push_back(e);
    any_bits |= e;
    min_key = std::min(min_key, e);
    max_key = std::max(max_key, e);
    bit_depth = static_cast<uint8_t>(std::max<int>(bit_depth, top_bit(e)));
  }
  exists.add_many(fresh.data(), fresh.size());
  // Per slice, the ids whose key has its bit: a branch-free compaction (the
  // bits of random values defeat branch prediction).
  std::vector<DocId> with_bit(fresh.size());
  while (any_bits != 0) {
    const int b = std::countr_zero(any_bits);
    any_bits &= any_bits - 1;
    size_t k = 0;
    for (size_t i = 0; i < fresh.size(); ++i) {
      with_bit[k] = fresh[i];
      k += (keys[i] >> b) & 1;
    }
    slices[b].add_many(with_bit.data(), k);
  }
}

void NumericBsiIndex::remove(DocId id) {
  // Slices hold only ids of `exists`, so an id outside it touches nothing.
  if (!exists.contains(id)) return;
  exists.remove(id);
  for (CowBitmap& s : slices) {
    s.remove(id);
  }
}

uint64_t NumericBsiIndex::key_of(DocId id) const {
  uint64_t e = 0;
  for (int i = 0; i < kSlices; ++i) {
    if (slices[i].contains(id)) e |= uint64_t{1} << i;
  }
  return e;
}

Bitmap NumericBsiIndex::equal_to(double x, const Bitmap& candidates) const {
  if (std::isnan(x)) return Bitmap();
  const uint64_t e = encode(x);
  if (top_bit(e) > bit_depth) return Bitmap();
  Bitmap r = exists & candidates;
  for (int i = 0; i <= bit_depth && !r.isEmpty(); ++i) {
    if ((e >> i) & 1) {
      if (slices[i].isEmpty()) return Bitmap();
      r &= slices[i];
    } else {
      r -= slices[i];
    }
  }
  return r;
}

Bitmap NumericBsiIndex::greater_than(double x, const Bitmap& candidates) const {
  if (std::isnan(x)) return Bitmap();
  const uint64_t e = encode(x);
  if (e >= max_key) return Bitmap();
  if (e < min_key) return exists & candidates;
  Bitmap eq = exists & candidates;
  Bitmap gt;
  const int top = std::max<int>(bit_depth + 1, std::bit_width(e));
  for (int i = top - 1; i >= 0 && !eq.isEmpty(); --i) {
    const bool bit = (e >> i) & 1;
    if (slices[i].isEmpty()) {
      // Nobody has bit i: all of eq is below e when e has it, equal so far
      // otherwise.
      if (bit) eq = Bitmap();
      continue;
    }
    if (bit) {
      eq &= slices[i];
    } else {
      gt |= eq & slices[i];
      eq -= slices[i];
    }
  }
  return gt;
}

Bitmap NumericBsiIndex::less_than_encoded(uint64_t key, const Bitmap& candidates) const {
  if (key <= min_key) return Bitmap();
  if (key > max_key) return exists & candidates;
  Bitmap eq = exists & candidates;
  Bitmap lt;
  const int top = std::max<int>(bit_depth + 1, std::bit_width(key));
  for (int i = top - 1; i >= 0 && !eq.isEmpty(); --i) {
    const bool bit = (key >> i) & 1;
    if (slices[i].isEmpty()) {
      if (bit) {
        lt |= eq;
        eq = Bitmap();
      }
      continue;
    }
    if (bit) {
      lt |= eq - slices[i];
      eq &= slices[i];
    } else {
      eq -= slices[i];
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
  return (exists & candidates) - less_than_encoded(encode(x), candidates);
}

Bitmap NumericBsiIndex::lte(double x, const Bitmap& candidates) const {
  if (std::isnan(x)) return Bitmap();
  const uint64_t e = encode(x);
  if (e == UINT64_MAX) return exists & candidates;
  return less_than_encoded(e + 1, candidates);
}

std::optional<double> NumericBsiIndex::get_value(DocId id) const {
  if (!exists.contains(id)) return std::nullopt;
  return decode(key_of(id));
}

NumericBsiIndex NumericBsiIndex::from_legacy32(const std::vector<Bitmap>& slices32,
                                               const Bitmap& exists) {
  NumericBsiIndex out;
  const size_t n = std::min<size_t>(slices32.size(), 32);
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

}  // namespace tarnwick
