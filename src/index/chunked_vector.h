// An append-mostly vector whose copies share storage.
//
// Elements live in fixed-size chunks held by shared pointers. Copying the
// vector copies only the chunk pointers, so a published snapshot can take an
// image of a million-entry list in microseconds. The writer changes a chunk
// in place only while it holds the sole reference; otherwise it copies that
// one chunk first (copy-on-write). Invariant: every chunk but the last is full.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnwick {

template <typename T, size_t kChunkBits = 12>
class SharedChunkedVector {
 public:
  static constexpr size_t kChunkSize = size_t{1} << kChunkBits;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const T& operator[](size_t i) const { return (*chunks_[i >> kChunkBits])[i & (kChunkSize - 1)]; }

  void push_back(const T& v) {
    if ((size_ & (kChunkSize - 1)) == 0) {
      // No up-front reserve: most lists (rare terms) stay tiny.
      chunks_.push_back(std::make_shared<std::vector<T>>());
    } else {
      make_last_unique();
    }
    chunks_.back()->push_back(v);
    ++size_;
  }

  // Sets entry i (i < size()).
  void set(size_t i, const T& v) {
    auto& c = chunks_[i >> kChunkBits];
    if (c.use_count() > 1) c = std::make_shared<std::vector<T>>(*c);
    (*c)[i & (kChunkSize - 1)] = v;
  }

  // Grows to `n` entries filled with `v` (no-op when already that long).
  void resize_up(size_t n, const T& v) {
    while (size_ < n) push_back(v);
  }

  void clear() {
    chunks_.clear();
    size_ = 0;
  }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size_);
    for (const auto& c : chunks_) out.insert(out.end(), c->begin(), c->end());
    return out;
  }

  // Bytes held by the chunks (ignoring sharing).
  size_t memory_bytes() const { return chunks_.size() * kChunkSize * sizeof(T); }

 private:
  void make_last_unique() {
    auto& c = chunks_.back();
    if (c.use_count() > 1) {
      auto copy = std::make_shared<std::vector<T>>();
      copy->reserve(std::min(kChunkSize, c->size() * 2));
      copy->assign(c->begin(), c->end());
      c = std::move(copy);
    }
  }

  std::vector<std::shared_ptr<std::vector<T>>> chunks_;
  size_t size_ = 0;
};

}  // namespace tarnwick

namespace tarnwick {

// An append-only list of small values for lists that are copied whole on
// write (a term's tf list inside its posting object): the first entries live
// inline (no allocation for the many short lists), a growing tail lives in one
// owned buffer, and every full chunk of kChunk entries is frozen into an
// immutable chunk shared by all copies. A copy therefore costs one pointer
// per full chunk plus at most kChunk - 1 copied entries.
//
// Invariants: size() == chunks_.size() * kChunk + tail_size_; tail_size_ <
// kChunk; frozen chunks are never written after they are frozen.
template <typename T, size_t kChunk, size_t kInline>
class ChunkedTailVector {
  static_assert(kInline > 0 && kInline < kChunk);

 public:
  ChunkedTailVector() = default;
  ChunkedTailVector(const ChunkedTailVector& o) : chunks_(o.chunks_) { assign_tail(o, 0); }
  ChunkedTailVector(ChunkedTailVector&& o) noexcept : chunks_(std::move(o.chunks_)) {
    steal_tail(o);
  }
  ChunkedTailVector& operator=(const ChunkedTailVector& o) {
    if (this != &o) {
      ChunkedTailVector copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  ChunkedTailVector& operator=(ChunkedTailVector&& o) noexcept {
    if (this != &o) {
      release_tail();
      chunks_ = std::move(o.chunks_);
      steal_tail(o);
    }
    return *this;
  }
  ~ChunkedTailVector() { release_tail(); }

  // A copy of `o` with room for `extra` more entries in its tail, so that the
  // appends that follow a copy-on-write do not reallocate.
  static ChunkedTailVector copy_with_room(const ChunkedTailVector& o, size_t extra) {
    ChunkedTailVector c;
    c.chunks_ = o.chunks_;
    c.assign_tail(o, extra);
    return c;
  }

  size_t size() const { return chunks_.size() * kChunk + tail_size_; }
  bool empty() const { return size() == 0; }

  const T& operator[](size_t i) const {
    const size_t c = i / kChunk;
    return c < chunks_.size() ? (*chunks_[c])[i % kChunk] : tail()[i % kChunk];
  }

  void push_back(const T& v) {
    if (tail_size_ == tail_cap_) grow_tail(tail_cap_ * 2);
    tail()[tail_size_++] = v;
    if (tail_size_ == kChunk) freeze_tail();
  }

  void append(const T* v, size_t n) {
    while (n > 0) {
      const size_t take = std::min(n, kChunk - tail_size_);
      if (tail_size_ + take > tail_cap_)
        grow_tail(std::max<size_t>(tail_size_ + take, size_t{tail_cap_} * 2));
      std::copy(v, v + take, tail() + tail_size_);
      tail_size_ += static_cast<uint32_t>(take);
      v += take;
      n -= take;
      if (tail_size_ == kChunk) freeze_tail();
    }
  }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size());
    for (const auto& c : chunks_) out.insert(out.end(), c->begin(), c->end());
    out.insert(out.end(), tail(), tail() + tail_size_);
    return out;
  }

  // Bytes held (ignoring sharing of frozen chunks).
  size_t memory_bytes() const {
    return chunks_.size() * kChunk * sizeof(T) + (on_heap() ? tail_cap_ * sizeof(T) : 0);
  }

 private:
  using Chunk = std::array<T, kChunk>;

  bool on_heap() const { return tail_cap_ > kInline; }
  T* tail() { return on_heap() ? heap_ : inline_; }
  const T* tail() const { return on_heap() ? heap_ : inline_; }

  void assign_tail(const ChunkedTailVector& o, size_t extra) {
    const size_t want = std::min<size_t>(o.tail_size_ + extra, kChunk);
    if (want > kInline) {
      heap_ = new T[want];
      tail_cap_ = static_cast<uint32_t>(want);
    }
    std::copy(o.tail(), o.tail() + o.tail_size_, tail());
    tail_size_ = o.tail_size_;
  }

  void steal_tail(ChunkedTailVector& o) {
    tail_size_ = o.tail_size_;
    tail_cap_ = o.tail_cap_;
    if (o.on_heap()) {
      heap_ = o.heap_;
    } else {
      std::copy(o.inline_, o.inline_ + o.tail_size_, inline_);
    }
    o.tail_size_ = 0;
    o.tail_cap_ = kInline;
  }

  void release_tail() {
    if (on_heap()) delete[] heap_;
    tail_size_ = 0;
    tail_cap_ = kInline;
  }

  void grow_tail(size_t cap) {
    cap = std::min(cap, kChunk);
    T* next = new T[cap];
    std::copy(tail(), tail() + tail_size_, next);
    if (on_heap()) delete[] heap_;
    heap_ = next;
    tail_cap_ = static_cast<uint32_t>(cap);
  }

  void freeze_tail() {
    auto chunk = std::make_shared<Chunk>();
    std::copy(tail(), tail() + kChunk, chunk->begin());
    chunks_.push_back(std::move(chunk));
    tail_size_ = 0;  // keep the buffer for the next chunk's entries
  }

  std::vector<std::shared_ptr<const Chunk>> chunks_;
  uint32_t tail_size_ = 0;
  uint32_t tail_cap_ = kInline;
  union {
    T inline_[kInline];
    T* heap_;
  };
};

}  // namespace tarnwick
