// The postings of one term in one field: internal ids in ascending order, each
// with its term frequency, in one shared append-only list.
//
// Sharing without copying: ids are assigned in increasing order and postings
// are never removed (deletions leave them until vacuum), so a list only ever
// grows at its end. A published snapshot reads a list only below its own id
// bound (the number of ids assigned when it was published), and the entries
// below that bound were written before the publication and are never written
// again. The writer therefore appends in place to a list that snapshots still
// hold, into capacity that no snapshot reads; when the capacity is used up it
// copies the list into a larger one and points its own map at the copy, while
// snapshots keep the old one (which no longer changes at all). A fold shares
// every list by pointer and the first write after it copies nothing.
//
// Memory ordering: the writer stores the new size with release order after
// writing the entries; a reader loads it with acquire order and reads only
// below it. Snapshots reach lists through a publication (a release/acquire
// pair of its own), so a reader always sees at least every entry below its
// bound.
//
// Ownership: a list has one writer, the CoreIndex whose posting map holds it;
// published views and the live delta only read it. An index built from
// another (vacuum, a loaded snapshot) must build its own lists, never append
// to lists another index may still append to.
//
// Invariants: ids_[0, size) ascending; size <= capacity; entries below size
// never change; when the index keeps term frequencies, tfs_[i] belongs to
// ids_[i] (otherwise the tf entries are 0).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "index/bitmap.h"

namespace tarnwick {

// A read-only window of a posting list: parallel ids and tfs.
struct PostingSpan {
  const DocId* ids = nullptr;
  const uint16_t* tfs = nullptr;
  size_t size = 0;

  bool empty() const { return size == 0; }
  const DocId* begin() const { return ids; }
  const DocId* end() const { return ids + size; }
  bool contains(DocId id) const { return std::binary_search(begin(), end(), id); }
};

class PostingList {
 public:
  // Lists start with room for a few entries, kept inside the object: most
  // terms are rare, growing 1 -> 2 -> 4 would cost more than the bytes
  // saved, and an append to a short list then touches one cache line.
  static constexpr size_t kMinCapacity = 4;

  PostingList(std::string_view t, size_t capacity)
      : term(t),
        capacity_(static_cast<uint32_t>(std::max(capacity, kMinCapacity))),
        storage_(capacity_ == kMinCapacity
                     ? inline_
                     : new unsigned char[capacity_ * (sizeof(DocId) + sizeof(uint16_t))]) {}
  ~PostingList() {
    if (storage_ != inline_) delete[] storage_;
  }
  PostingList(const PostingList&) = delete;
  PostingList& operator=(const PostingList&) = delete;

  const std::string term;

  // Entries written so far (any thread).
  size_t size() const { return size_.load(std::memory_order_acquire); }

  // All entries written so far.
  PostingSpan all() const { return PostingSpan{ids(), tfs(), size()}; }

  // The entries with lo <= id < hi.
  PostingSpan range(DocId lo, DocId hi) const {
    const PostingSpan s = all();
    const DocId* b = lo == 0 ? s.ids : std::lower_bound(s.ids, s.ids + s.size, lo);
    const DocId* e = std::lower_bound(b, s.ids + s.size, hi);
    return PostingSpan{b, s.tfs + (b - s.ids), static_cast<size_t>(e - b)};
  }

  // Writer only: starts loading the end of the list, where the next append
  // writes (latency hiding when appending to many lists).
  void prefetch_tail() const {
    const size_t n = size_.load(std::memory_order_relaxed);
    __builtin_prefetch(ids() + (n == 0 ? 0 : n - 1), 1);
    __builtin_prefetch(tfs() + n, 1);
  }

  // Writer only: the last id written (the list must not be empty).
  DocId last_id() const { return ids()[size_.load(std::memory_order_relaxed) - 1]; }
  bool has_room(size_t n) const { return size_.load(std::memory_order_relaxed) + n <= capacity_; }

  // Writer only: appends n entries (ids ascending, above last_id()); requires
  // has_room(n). `tfs` may be null (no frequencies kept: stored as 0).
  void append(const DocId* new_ids, const uint16_t* new_tfs, size_t n) {
    const size_t at = size_.load(std::memory_order_relaxed);
    std::memcpy(ids() + at, new_ids, n * sizeof(DocId));
    if (new_tfs) {
      std::memcpy(tfs() + at, new_tfs, n * sizeof(uint16_t));
    } else {
      std::memset(tfs() + at, 0, n * sizeof(uint16_t));
    }
    size_.store(static_cast<uint32_t>(at + n), std::memory_order_release);
  }

  // Writer only: a copy of `from` with room for `extra` more entries
  // (capacity at least doubled, so appends stay amortized O(1)).
  static std::shared_ptr<PostingList> grown(const PostingList& from, size_t extra) {
    const size_t n = from.size_.load(std::memory_order_relaxed);
    const size_t want = std::max<size_t>(2 * size_t{from.capacity_}, n + extra);
    auto copy = std::make_shared<PostingList>(from.term, std::min<size_t>(want, UINT32_MAX));
    std::memcpy(copy->ids(), from.ids(), n * sizeof(DocId));
    std::memcpy(copy->tfs(), from.tfs(), n * sizeof(uint16_t));
    copy->size_.store(static_cast<uint32_t>(n), std::memory_order_relaxed);
    return copy;
  }

 private:
  DocId* ids() const { return reinterpret_cast<DocId*>(storage_); }
  uint16_t* tfs() const {
    return reinterpret_cast<uint16_t*>(storage_ + capacity_ * sizeof(DocId));
  }

  std::atomic<uint32_t> size_{0};
  const uint32_t capacity_;
  alignas(DocId) unsigned char inline_[kMinCapacity * (sizeof(DocId) + sizeof(uint16_t))];
  unsigned char* const storage_;  // inline_ or owned
};

using SharedPostings = std::shared_ptr<PostingList>;

}  // namespace tarnwick
