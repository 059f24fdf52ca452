// A bitmap of internal ids whose copies share storage.
//
// Two parts:
// - chunks: the ids split into chunks of 65536 consecutive ids (one Roaring
//   container's range), each held by a shared pointer. Copying a CowBitmap
//   copies the chunk pointers; a change first copies the one chunk it touches
//   when any other copy still points at it.
// - the tail: the most recently added ids, when they ascend above every other
//   id (new documents get ascending ids), in an append-only array of at most
//   kTailLimit ids shared by the copies (index/append_only_array.h). When the
//   tail is full its ids go to the chunks in one step.
//
// Why the tail: the metadata bitmaps are shared with every published
// snapshot, and a publication follows every write batch. Adding a batch's
// ids straight to the chunks would copy each touched bitmap's last chunk (up
// to 8 KiB) at every publication; appending to the tail copies nothing, and
// the chunk is copied once per kTailLimit ids instead.
//
// Invariants: a chunk reachable from another CowBitmap is never modified. Tail
// ids ascend and exceed every chunk id, and no id is in both parts. The
// writer that changes a CowBitmap is the only one that can add references to
// its chunks (published copies are only read and released), so a use count
// of one means no one else can see a chunk. A null chunk reads as empty.
//
// Threads: only the writer (holding the index exclusively) changes a
// CowBitmap; any number of readers may use copies of it meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "index/append_only_array.h"
#include "index/bitmap.h"

namespace tarnwick {

class CowBitmap {
 public:
  static constexpr int kChunkBits = 16;
  static constexpr size_t kTailLimit = 4096;

  CowBitmap() = default;
  explicit CowBitmap(const Bitmap& bits) {
    std::vector<DocId> ids(bits.cardinality());
    bits.toUint32Array(ids.data());
    add_many(ids.data(), ids.size());
  }

  bool contains(DocId id) const {
    if (!tail_.empty() && id >= tail_.front()) return tail_index(id) >= 0;
    const size_t c = id >> kChunkBits;
    return c < chunks_.size() && chunks_[c] && chunks_[c]->contains(id);
  }
  bool isEmpty() const {
    if (!tail_.empty()) return false;
    for (const auto& c : chunks_) {
      if (c && !c->isEmpty()) return false;
    }
    return true;
  }
  uint64_t cardinality() const {
    uint64_t n = tail_.size();
    for (const auto& c : chunks_) {
      if (c) n += c->cardinality();
    }
    return n;
  }

  void add(DocId id) {
    if (above_all(id)) {
      append_tail(id);
      return;
    }
    flush_tail();
    chunk_for_write(id >> kChunkBits).add(id);
  }
  // Adds ids (ascending ones above every id present go to the tail).
  void add_many(const DocId* ids, size_t n) {
    if (n == 0) return;
    if (n < kTailLimit && above_all(ids[0])) {
      size_t i = 1;
      while (i < n && ids[i] > ids[i - 1]) ++i;
      if (i == n) {
        for (i = 0; i < n; ++i) append_tail(ids[i]);
        return;
      }
    }
    flush_tail();
    add_to_chunks(ids, n);
  }
  // The largest id, if any.
  std::optional<DocId> maximum() const {
    if (!tail_.empty()) return tail_.back();
    return chunks_maximum();
  }
  void remove(DocId id) {
    if (!tail_.empty() && id >= tail_.front()) {
      // Tail ids are above every chunk id: the id is in the tail or nowhere.
      if (tail_index(id) < 0) return;
      flush_tail();
    }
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
    for (size_t i = 0; i < tail_.size(); ++i) fn(tail_[i]);
  }

  Bitmap to_bitmap() const {
    Bitmap out;
    for (const auto& c : chunks_) {
      if (c) out |= *c;
    }
    add_tail_to(out);
    return out;
  }

  // Whether the two share every part (the same chunks and the same tail).
  bool shares_with(const CowBitmap& o) const {
    return chunks_ == o.chunks_ && tail_.shares_with(o.tail_);
  }
  // Ids waiting in the tail (for tests and statistics).
  size_t tail_size() const { return tail_.size(); }

  friend Bitmap operator&(const CowBitmap& a, const Bitmap& b) {
    Bitmap out;
    for (const auto& c : a.chunks_) {
      if (c) out |= *c & b;
    }
    if (!a.tail_.empty()) out |= a.tail_bitmap() & b;
    return out;
  }
  friend Bitmap operator&(const Bitmap& b, const CowBitmap& a) { return a & b; }
  friend Bitmap& operator&=(Bitmap& b, const CowBitmap& a) { return b = a & b; }
  friend Bitmap& operator|=(Bitmap& b, const CowBitmap& a) {
    for (const auto& c : a.chunks_) {
      if (c) b |= *c;
    }
    a.add_tail_to(b);
    return b;
  }
  friend Bitmap& operator-=(Bitmap& b, const CowBitmap& a) {
    for (const auto& c : a.chunks_) {
      if (c) b -= *c;
    }
    if (!a.tail_.empty()) b -= a.tail_bitmap();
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
    if (!a.tail_.empty()) out |= a.tail_bitmap() - b;
    return out;
  }
  friend bool operator==(const CowBitmap& a, const CowBitmap& b) {
    return a.to_bitmap() == b.to_bitmap();
  }
  friend bool operator==(const CowBitmap& a, const Bitmap& b) { return a.to_bitmap() == b; }

 private:
  std::optional<DocId> chunks_maximum() const {
    for (size_t c = chunks_.size(); c-- > 0;) {
      if (chunks_[c] && !chunks_[c]->isEmpty()) return chunks_[c]->maximum();
    }
    return std::nullopt;
  }
  bool above_all(DocId id) const {
    if (!tail_.empty()) return id > tail_.back();
    const std::optional<DocId> last = chunks_maximum();
    return !last || id > *last;
  }
  long tail_index(DocId id) const { return index_in_ascending(tail_.data(), tail_.size(), id); }
  void append_tail(DocId id) {
    tail_.push_back(id);
    if (tail_.size() >= kTailLimit) flush_tail();
  }
  void flush_tail() {
    if (tail_.empty()) return;
    add_to_chunks(tail_.data(), tail_.size());
    tail_.clear();
  }
  Bitmap tail_bitmap() const {
    Bitmap out;
    add_tail_to(out);
    return out;
  }
  void add_tail_to(Bitmap& out) const {
    if (!tail_.empty()) out.addMany(tail_.size(), tail_.data());
  }
  // Adds ascending ids to the chunks, touching each chunk once.
  void add_to_chunks(const DocId* ids, size_t n) {
    size_t i = 0;
    while (i < n) {
      const size_t c = ids[i] >> kChunkBits;
      size_t j = i + 1;
      while (j < n && (ids[j] >> kChunkBits) == c) ++j;
      chunk_for_write(c).addMany(j - i, ids + i);
      i = j;
    }
  }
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
  AppendOnlyArray<DocId, 8, kTailLimit> tail_;
};

}  // namespace tarnwick
