// The external-id map (64-bit hash -> internal id) with cheap snapshots.
//
// A million-entry hash map cannot be copied at every fold, so the map is kept
// as frozen, shared levels (oldest first) plus a head of recent changes.
// Levels merge geometrically (a level is merged into its older neighbour once
// it holds at least half as many entries), so each entry is copied O(log n)
// times over its life and a lookup probes O(log n) maps. Erasing a key that
// lives in a frozen level records a tombstone in the head.
//
// The head is an append-only array of (key, value) changes shared by the
// copies of the map (index/append_only_array.h): a copy reads only its own
// first entries (the latest entry of a key wins), so copying the map for a
// snapshot copies no entries at all. The
// writer also keeps a private hash index of its head; a full head's index
// becomes the next frozen level as it is. Copies get none: a copy scans its
// head (at most kHeadLimit entries) until it has been searched often enough
// to pay for an index of its own, which its readers then build once and share.
//
// Invariants: index_, when present, maps each key of the head's entries to
// its latest value. Only the writer (holding the index exclusively) changes
// a map; readers may use copies of it meanwhile, from many threads at once (a
// copy's reader index is published atomically and covers exactly its head's
// entries, which never change).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "index/append_only_array.h"

namespace tarnwick {

class LayeredIdMap {
 public:
  using Map = absl::flat_hash_map<uint64_t, uint32_t>;
  static constexpr size_t kHeadLimit = 32768;
  // A copy's head shorter than this is always scanned; a longer one gets a
  // reader index after kScansBeforeIndex scans (a scan of the longest head
  // costs about 1/1000 of building its index).
  static constexpr size_t kScanLimit = 512;
  static constexpr uint32_t kScansBeforeIndex = 16;

  LayeredIdMap() = default;
  // A copy shares the levels and the head array, without the writer's index.
  LayeredIdMap(const LayeredIdMap& o) : levels_(o.levels_), head_(o.head_) {}
  LayeredIdMap& operator=(const LayeredIdMap& o) {
    if (this != &o) {
      levels_ = o.levels_;
      head_ = o.head_;
      index_.reset();
      drop_reader_index();
    }
    return *this;
  }
  LayeredIdMap(LayeredIdMap&& o) noexcept { *this = std::move(o); }
  LayeredIdMap& operator=(LayeredIdMap&& o) noexcept {
    if (this != &o) {
      levels_ = std::move(o.levels_);
      head_ = std::exchange(o.head_, Head());
      index_ = std::move(o.index_);
      drop_reader_index();
      reader_index_.store(o.reader_index_.exchange(nullptr));
      scans_.store(o.scans_.exchange(0));
    }
    return *this;
  }
  ~LayeredIdMap() { drop_reader_index(); }

  std::optional<uint32_t> find(uint64_t key) const {
    if (index_) {
      auto it = index_->find(key);
      if (it != index_->end()) return live(it->second);
    } else if (const Map* ri = reader_index()) {
      auto it = ri->find(key);
      if (it != ri->end()) return live(it->second);
    } else if (const Entry* e = head_entry(key)) {
      return live(e->value);
    }
    for (auto l = levels_.rbegin(); l != levels_.rend(); ++l) {
      auto it = (*l)->find(key);
      if (it != (*l)->end()) return live(it->second);
    }
    return std::nullopt;
  }

  // Starts loading what a find(key) will read in every level (latency
  // hiding for a caller that knows its next keys).
  void prefetch(uint64_t key) const {
    if (index_) index_->prefetch(key);
    for (const auto& level : levels_) level->prefetch(key);
  }

  void insert_or_assign(uint64_t key, uint32_t value) { append_head(key, value); }

  void erase(uint64_t key) {
    if (find(key)) append_head(key, kTombstone);
  }

  void clear() { *this = LayeredIdMap(); }

  // Calls fn(key, id) once per live entry, in no particular order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    Map seen;
    auto visit = [&](uint64_t k, uint32_t v) {
      if (seen.emplace(k, v).second && v != kTombstone) fn(k, v);
    };
    for (size_t i = head_.size(); i-- > 0;) visit(head_[i].key, head_[i].value);
    for (auto l = levels_.rbegin(); l != levels_.rend(); ++l) {
      for (const auto& [k, v] : **l) visit(k, v);
    }
  }

  size_t size() const {
    size_t n = 0;
    for_each([&](uint64_t, uint32_t) { ++n; });
    return n;
  }

 private:
  static constexpr uint32_t kTombstone = UINT32_MAX;

  struct Entry {
    uint64_t key;
    uint32_t value;
  };
  using Head = AppendOnlyArray<Entry, 64, kHeadLimit>;

  static std::optional<uint32_t> live(uint32_t v) {
    if (v == kTombstone) return std::nullopt;
    return v;
  }

  // A copy's shared index of its head, once it has earned one; null while
  // the head is still scanned. Any reader may build it; the first to publish
  // wins and the others drop theirs.
  const Map* reader_index() const {
    const Map* ri = reader_index_.load(std::memory_order_acquire);
    if (ri != nullptr || head_.size() < kScanLimit) return ri;
    if (scans_.fetch_add(1, std::memory_order_relaxed) < kScansBeforeIndex) return nullptr;
    auto built = std::make_unique<Map>();
    index_head(*built);
    const Map* expected = nullptr;
    if (reader_index_.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) {
      return built.release();
    }
    return expected;
  }

  // Only while no reader uses this map (the writer's own changes, moves).
  void drop_reader_index() {
    delete reader_index_.exchange(nullptr, std::memory_order_relaxed);
    scans_.store(0, std::memory_order_relaxed);
  }

  // The latest head entry of key, scanning (for copies without an index).
  const Entry* head_entry(uint64_t key) const {
    for (size_t i = head_.size(); i-- > 0;) {
      if (head_[i].key == key) return &head_[i];
    }
    return nullptr;
  }

  // Maps each key of the head to its latest value.
  void index_head(Map& into) const {
    into.reserve(head_.size());
    for (size_t i = 0; i < head_.size(); ++i) into[head_[i].key] = head_[i].value;
  }

  void append_head(uint64_t key, uint32_t value) {
    if (!index_) {
      drop_reader_index();
      // A copy being changed: index its head first.
      index_ = std::make_unique<Map>();
      index_head(*index_);
    }
    head_.push_back(Entry{key, value});
    (*index_)[key] = value;
    if (head_.size() >= kHeadLimit) freeze();
  }

  // Turns the full head's index into the newest level and merges levels.
  void freeze() {
    if (levels_.empty()) {
      // Nothing older to hide: tombstones are dropped.
      absl::erase_if(*index_, [](const auto& kv) { return kv.second == kTombstone; });
    }
    levels_.push_back(std::shared_ptr<const Map>(std::move(index_)));
    index_ = std::make_unique<Map>();
    head_.clear();
    while (levels_.size() >= 2 &&
           levels_[levels_.size() - 1]->size() * 2 >= levels_[levels_.size() - 2]->size()) {
      const bool into_oldest = levels_.size() == 2;
      auto merged = std::make_shared<Map>(*levels_[levels_.size() - 2]);
      for (const auto& [k, v] : *levels_.back()) {
        if (v == kTombstone && into_oldest) {
          merged->erase(k);
        } else {
          (*merged)[k] = v;
        }
      }
      levels_.pop_back();
      levels_.back() = std::move(merged);
    }
  }

  std::vector<std::shared_ptr<const Map>> levels_;
  Head head_;
  std::unique_ptr<Map> index_;  // the writer's index of its head; null in copies
  // Owned; built lazily by readers of a copy (see reader_index()).
  mutable std::atomic<const Map*> reader_index_{nullptr};
  mutable std::atomic<uint32_t> scans_{0};
};

}  // namespace tarnwick
