// A bitmap of internal ids whose copies share storage chunk by chunk.
//
// The ids are split into chunks of 65536 consecutive ids (one Roaring
// container's range), each held by a shared pointer. Copying a CowBitmap
// copies the chunk pointers; a change first copies the one chunk it touches
// when any other copy still points at it. So the metadata bitmaps and numeric
// slices of a million-document index cost a few dozen pointers to share with
// a snapshot, and the first change after the share copies at most 8 KiB per
// bitmap instead of the whole bitmap.
//
// Invariant: a chunk reachable from another CowBitmap is never modified. The
// writer that changes a CowBitmap is the only one that can add references to
// its chunks (published copies are only read and released), so a use count of
// one means no one else can see the chunk. A null chunk reads as empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "index/bitmap.h"

namespace tarnwick {

class CowBitmap {
 public:
  static constexpr int kChunkBits = 16;

  CowBitmap() = default;
  explicit CowBitmap(const Bitmap& bits) {
    std::vector<DocId> ids(bits.cardinality());
    bits.toUint32Array(ids.data());
    add_many(ids.data(), ids.size());
  }

  bool contains(DocId id) const {
    const size_t c = id >> kChunkBits;
    return c < chunks_.size() && chunks_[c] && chunks_[c]->contains(id);
  }
  bool isEmpty() const {
    for (const auto& c : chunks_) {
      if (c && !c->isEmpty()) return false;
    }
    return true;
  }
  uint64_t cardinality() const {
    uint64_t n = 0;
    for (const auto& c : chunks_) {
      if (c) n += c->cardinality();
    }
    return n;
  }

  void add(DocId id) { chunk_for_write(id >> kChunkBits).add(id); }
  // Adds ascending ids, touching each chunk once.
  void add_many(const DocId* ids, size_t n) {
    size_t i = 0;
    while (i < n) {
      const size_t c = ids[i] >> kChunkBits;
      size_t j = i + 1;
      while (j < n && (ids[j] >> kChunkBits) == c) ++j;
      chunk_for_write(c).addMany(j - i, ids + i);
      i = j;
    }
  }
  // The largest id, if any.
  std::optional<DocId> maximum() const {
    for (size_t c = chunks_.size(); c-- > 0;) {
      if (chunks_[c] && !chunks_[c]->isEmpty()) return chunks_[c]->maximum();
    }
    return std::nullopt;
  }
  void remove(DocId id) {
    const size_t c = id >> kChunkBits;
    if (c < chunks_.size() && chunks_[c] && chunks_[c]->contains(id)) chunk_for_write(c).remove(id);
  }

  // Calls fn(id) for every id, ascending.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const auto& c : chunks_) {
      if (!c) continue;
      for (DocId id : *c) fn(id);
    }
  }

  Bitmap to_bitmap() const {
    Bitmap out;
    for (const auto& c : chunks_) {
      if (c) out |= *c;
    }
    return out;
  }

  // Whether every chunk of the two is the same shared chunk.
  bool shares_with(const CowBitmap& o) const { return chunks_ == o.chunks_; }

  friend Bitmap operator&(const CowBitmap& a, const Bitmap& b) {
    Bitmap out;
    for (const auto& c : a.chunks_) {
      if (c) out |= *c & b;
    }
    return out;
  }
  friend Bitmap operator&(const Bitmap& b, const CowBitmap& a) { return a & b; }
  friend Bitmap& operator&=(Bitmap& b, const CowBitmap& a) { return b = a & b; }
  friend Bitmap& operator|=(Bitmap& b, const CowBitmap& a) {
    for (const auto& c : a.chunks_) {
      if (c) b |= *c;
    }
    return b;
  }
  friend Bitmap& operator-=(Bitmap& b, const CowBitmap& a) {
    for (const auto& c : a.chunks_) {
      if (c) b -= *c;
    }
    return b;
  }
  friend Bitmap operator|(const CowBitmap& a, const Bitmap& b) {
    Bitmap out = b;
    return out |= a;
  }
  friend Bitmap operator-(const Bitmap& b, const CowBitmap& a) {
    Bitmap out = b;
    return out -= a;
  }
  friend Bitmap operator-(const CowBitmap& a, const Bitmap& b) {
    Bitmap out;
    for (const auto& c : a.chunks_) {
      if (c) out |= *c - b;
    }
    return out;
  }
  friend bool operator==(const CowBitmap& a, const CowBitmap& b) {
    return a.to_bitmap() == b.to_bitmap();
  }
  friend bool operator==(const CowBitmap& a, const Bitmap& b) { return a.to_bitmap() == b; }

 private:
  // Chunk c owned by this holder alone (created when absent, copied when
  // shared), ready to be changed.
  Bitmap& chunk_for_write(size_t c) {
    if (c >= chunks_.size()) chunks_.resize(c + 1);
    auto& chunk = chunks_[c];
    if (!chunk) {
      chunk = std::make_shared<Bitmap>();
    } else if (chunk.use_count() != 1) {
      chunk = std::make_shared<Bitmap>(*chunk);
    }
    return *chunk;
  }

  std::vector<std::shared_ptr<Bitmap>> chunks_;
};

}  // namespace tarnwick
