// The postings of one term in one field: internal ids in ascending order, each
// with its term frequency, in one shared append-only list.
//
// Sharing without copying: ids are assigned in increasing order and postings
// are never removed (deletions leave them until vacuum), so a list only ever
// grows at its end. A published snapshot reads a list only below its own id
// bound (the number of ids assigned when it was published), and the entries
// below that bound were written before the publication and are never written
// again. The writer therefore appends in place to a list that snapshots still
// hold, into capacity that no snapshot reads. When the capacity is used up it
// copies the entries into a larger block and swaps the list's block pointer;
// the list object itself never changes, so the maps that hold it (the
// writer's, every view's) are not touched, and a fold shares every list by
// pointer. The old block stays readable for the views published before the
// swap (GarbageBag).
//
// Memory ordering: the writer stores a grown block's pointer with release
// order after copying into it, and the new size with release order after
// writing the entries (and any new pointer); a reader loads the size, then
// the pointer, with acquire order and reads only below the size (and its
// bound): any block it then loads holds at least that many entries.
// Snapshots reach lists through a publication (a release/acquire pair of its
// own), so a reader always sees at least every entry below its bound, in
// whichever block it loads.
//
// Ownership: a list has one writer, the CoreIndex whose posting map holds it;
// published views and the live delta only read it. An index built from
// another (vacuum, a loaded snapshot) must build its own lists, never append
// to lists another index may still append to.
//
// Invariants: ids[0, size) ascending; size <= capacity; entries below size
// never change; when the index keeps term frequencies, tfs[i] belongs to
// ids[i] (otherwise the tf entries are 0).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index/bitmap.h"
#include "sys/thread_annotations.h"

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

// Storage blocks replaced while published views may still read them, kept
// until no such view remains.
//
// Each publication opens a new bag; blocks the writer replaces afterwards go
// into it. A view holds the bag opened at its publication, and every bag
// holds the next one, so a view keeps alive every block replaced after it was
// published (it may have loaded any of them) and nothing older (it can no
// longer reach those). A bag frees its blocks when the last view published
// before the next bag was opened is gone.
class PostingBlock;
class GarbageBag {
 public:
  GarbageBag() = default;
  GarbageBag(const GarbageBag&) = delete;
  GarbageBag& operator=(const GarbageBag&) = delete;
  ~GarbageBag();

  // Writer only; the writer may retire from two threads at once (the text
  // fields of a batch are applied in parallel).
  void retire(PostingBlock* block) {
    MutexLock lock(mu_);
    blocks_.push_back(block);
  }
  void set_next(std::shared_ptr<GarbageBag> next) { next_ = std::move(next); }

 private:
  Mutex mu_;
  std::vector<PostingBlock*> blocks_ TW_GUARDED_BY(mu_);
  std::shared_ptr<GarbageBag> next_;
};

// A list's entries: a header, then `capacity` ids, then `capacity` tfs.
class PostingBlock {
 public:
  static PostingBlock* create(size_t capacity) {
    void* mem = ::operator new(bytes_for(capacity));
    return new (mem) PostingBlock(static_cast<uint32_t>(capacity));
  }
  static void destroy(PostingBlock* b) {
    b->~PostingBlock();
    ::operator delete(b);
  }
  static constexpr size_t bytes_for(size_t capacity) {
    return sizeof(PostingBlock) + capacity * (sizeof(DocId) + sizeof(uint16_t));
  }
  explicit PostingBlock(uint32_t capacity) : capacity(capacity) {}

  DocId* ids() { return reinterpret_cast<DocId*>(this + 1); }
  const DocId* ids() const { return reinterpret_cast<const DocId*>(this + 1); }
  uint16_t* tfs() { return reinterpret_cast<uint16_t*>(ids() + capacity); }
  const uint16_t* tfs() const { return reinterpret_cast<const uint16_t*>(ids() + capacity); }

  const uint32_t capacity;
};

// The last holder is gone: no writer can retire into it any more.
inline GarbageBag::~GarbageBag() TW_NO_THREAD_SAFETY_ANALYSIS {
  for (PostingBlock* b : blocks_) PostingBlock::destroy(b);
  if (!next_) return;
  // Release the chain of later bags iteratively, not recursively (a view
  // pinned for long may hold thousands of them): a bag destroyed while an
  // outer destructor on this thread runs the loop below hands its successor
  // to that loop instead of releasing it itself.
  thread_local std::vector<std::shared_ptr<GarbageBag>>* releasing = nullptr;
  if (releasing) {
    releasing->push_back(std::move(next_));
    return;
  }
  std::vector<std::shared_ptr<GarbageBag>> pending;
  pending.push_back(std::move(next_));
  releasing = &pending;
  while (!pending.empty()) {
    std::shared_ptr<GarbageBag> bag = std::move(pending.back());
    pending.pop_back();
    bag.reset();  // may destroy it, which may push its successor
  }
  releasing = nullptr;
}

class PostingList {
 public:
  // Lists start with room for a few entries, kept inside the object: most
  // terms are rare, growing 1 -> 2 -> 4 would cost more than the bytes
  // saved, and an append to a short list then touches one cache line.
  static constexpr size_t kMinCapacity = 4;

  PostingList(std::string_view t, size_t capacity)
      : term(t),
        capacity_(static_cast<uint32_t>(
            std::clamp<size_t>(capacity, kMinCapacity, std::numeric_limits<uint32_t>::max()))),
        block_(capacity_ == kMinCapacity ? new (inline_) PostingBlock(kMinCapacity)
                                         : PostingBlock::create(capacity_)) {}
  ~PostingList() {
    PostingBlock* b = block_.load(std::memory_order_relaxed);
    if (!is_inline(b)) PostingBlock::destroy(b);
  }
  PostingList(const PostingList&) = delete;
  PostingList& operator=(const PostingList&) = delete;

  const std::string term;

  // Entries written so far (any thread).
  size_t size() const { return size_.load(std::memory_order_acquire); }

  // All entries written so far. The span stays valid while the view it was
  // read through is held (or, for the writer, until its next append).
  PostingSpan all() const {
    // The size first: a block loaded after it holds at least that many.
    const size_t n = size_.load(std::memory_order_acquire);
    const PostingBlock* b = block_.load(std::memory_order_acquire);
    return PostingSpan{b->ids(), b->tfs(), n};
  }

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
    const DocId* ids = block_.load(std::memory_order_relaxed)->ids();
    __builtin_prefetch(ids + (n == 0 ? 0 : n - 1), 1);
    __builtin_prefetch(reinterpret_cast<const uint16_t*>(ids + capacity_) + n, 1);
  }

  // Writer only: the last id written (the list must not be empty).
  DocId last_id() const {
    return block_.load(std::memory_order_relaxed)->ids()[size_.load(std::memory_order_relaxed) - 1];
  }
  // Writer only: entries the current block holds without growing.
  size_t capacity() const { return capacity_; }

  // Writer only: appends n entries (ids ascending, above last_id()). `tfs`
  // may be null (no frequencies kept: stored as 0). When the block is full
  // its entries move to a block at least twice as large; the old one goes
  // to `garbage` (views may still be reading it), or is freed at once when
  // `garbage` is null (the caller knows no view can reach this list).
  void append(const DocId* new_ids, const uint16_t* new_tfs, size_t n, GarbageBag* garbage) {
    PostingBlock* b = block_.load(std::memory_order_relaxed);
    const size_t at = size_.load(std::memory_order_relaxed);
    if (at + n > capacity_) {
      const size_t want = std::max<size_t>(2 * size_t{capacity_}, at + n);
      PostingBlock* grown = PostingBlock::create(std::min<size_t>(want, UINT32_MAX));
      std::memcpy(grown->ids(), b->ids(), at * sizeof(DocId));
      std::memcpy(grown->tfs(), b->tfs(), at * sizeof(uint16_t));
      // Readers that load the new block see its first `at` entries.
      block_.store(grown, std::memory_order_release);
      capacity_ = grown->capacity;
      if (!is_inline(b)) {
        if (garbage) {
          garbage->retire(b);
        } else {
          PostingBlock::destroy(b);
        }
      }
      b = grown;
    }
    std::memcpy(b->ids() + at, new_ids, n * sizeof(DocId));
    if (new_tfs) {
      std::memcpy(b->tfs() + at, new_tfs, n * sizeof(uint16_t));
    } else {
      std::memset(b->tfs() + at, 0, n * sizeof(uint16_t));
    }
    // After the entries and after any new block pointer.
    size_.store(static_cast<uint32_t>(at + n), std::memory_order_release);
  }

 private:
  bool is_inline(const PostingBlock* b) const {
    return reinterpret_cast<const unsigned char*>(b) == inline_;
  }

  // The fields an append reads come first, next to each other.
  std::atomic<uint32_t> size_{0};
  uint32_t capacity_;  // the current block's, for the writer
  std::atomic<PostingBlock*> block_;
  alignas(PostingBlock) unsigned char inline_[PostingBlock::bytes_for(kMinCapacity)];
};

}  // namespace tarnwick
