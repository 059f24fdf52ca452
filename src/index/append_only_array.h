// An append-only array whose copies share storage: the recent-additions tail
// of metadata bitmaps and numeric indexes, and the head of the external-id
// map.
//
// Copying the array copies a block pointer and a count; each copy reads only
// its first size() entries. Appending goes in place into the shared block
// when this copy is at its frontier (its count is the number of entries
// written to the block) and the block has room; otherwise this copy first
// takes a block of its own holding its entries (the others keep the old
// one). So the writer appends to what published views share without copying
// anything, and two copies never write the same entry.
//
// Invariant: entries a copy can read are never written again.
//
// Threads: only the writer appends to or clears an array; any number of
// readers may read copies of it meanwhile.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarnwick {

// kFirstCapacity is the first block's capacity; each new block doubles the
// last one's up to kMaxCapacity (appending beyond it is the caller's error).
template <typename T, size_t kFirstCapacity, size_t kMaxCapacity>
class AppendOnlyArray {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Valid while this array (or any copy sharing its block) lives.
  const T* data() const { return n_ > 0 ? block_->items.get() : nullptr; }
  const T& operator[](size_t i) const { return block_->items[i]; }
  const T& front() const { return block_->items[0]; }
  const T& back() const { return block_->items[n_ - 1]; }

  void push_back(const T& v) {
    if (!block_ || n_ != block_->written || n_ == block_->capacity) {
      size_t cap = block_ ? block_->capacity : kFirstCapacity;
      if (n_ == cap) cap *= 2;
      auto fresh = std::make_shared<Block>(std::min(cap, kMaxCapacity));
      if (n_ > 0) std::copy_n(block_->items.get(), n_, fresh->items.get());
      fresh->written = n_;
      block_ = std::move(fresh);
    }
    block_->items[n_] = v;
    block_->written = ++n_;
  }

  // Drops this copy's entries (the others keep theirs).
  void clear() {
    block_.reset();
    n_ = 0;
  }

  // Whether the two read the same entries of the same block.
  bool shares_with(const AppendOnlyArray& o) const { return block_ == o.block_ && n_ == o.n_; }

 private:
  // Fixed capacity: entries are written once, in order, never moved.
  struct Block {
    explicit Block(size_t cap) : capacity(cap), items(new T[cap]) {}
    const size_t capacity;
    size_t written = 0;  // entries written by any copy (writer only)
    std::unique_ptr<T[]> items;
  };

  std::shared_ptr<Block> block_;  // null when n_ == 0
  uint32_t n_ = 0;
};

// Position of `value` among n ascending values, or -1.
template <typename T>
long index_in_ascending(const T* values, size_t n, T value) {
  const T* end = values + n;
  const T* it = std::lower_bound(values, end, value);
  return it != end && *it == value ? static_cast<long>(it - values) : -1;
}

}  // namespace tarnwick
