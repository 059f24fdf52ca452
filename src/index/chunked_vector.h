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
