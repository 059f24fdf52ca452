// The external-id map (64-bit hash -> internal id) with cheap snapshots.
//
// A million-entry hash map cannot be copied at every fold, so the map is kept
// as frozen, shared levels (oldest first) plus one small mutable head.
// Copying the map copies the level pointers and the head. Erasing a key that
// lives in a frozen level writes a tombstone into the head. Levels merge
// geometrically (a level is merged into its older neighbour once it holds at
// least half as many entries), so each entry is copied O(log n) times over its
// life and a lookup probes O(log n) small maps.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwick {

class LayeredIdMap {
 public:
  using Map = absl::flat_hash_map<uint64_t, uint32_t>;

  std::optional<uint32_t> find(uint64_t key) const {
    if (head_) {
      auto it = head_->find(key);
      if (it != head_->end()) return live(it->second);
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
    if (head_) head_->prefetch(key);
    for (const auto& level : levels_) level->prefetch(key);
  }

  void insert_or_assign(uint64_t key, uint32_t value) {
    mutable_head()[key] = value;
    maybe_freeze();
  }

  void erase(uint64_t key) {
    if (!find(key)) return;
    if (levels_.empty()) {
      mutable_head().erase(key);
    } else {
      mutable_head()[key] = kTombstone;
      maybe_freeze();
    }
  }

  void clear() {
    levels_.clear();
    head_.reset();
  }

  // Calls fn(key, id) once per live entry, in no particular order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    Map seen;
    auto visit = [&](const Map& m) {
      for (const auto& [k, v] : m) {
        if (seen.emplace(k, v).second && v != kTombstone) fn(k, v);
      }
    };
    if (head_) visit(*head_);
    for (auto l = levels_.rbegin(); l != levels_.rend(); ++l) visit(**l);
  }

  size_t size() const {
    size_t n = 0;
    for_each([&](uint64_t, uint32_t) { ++n; });
    return n;
  }

 private:
  static constexpr uint32_t kTombstone = UINT32_MAX;
  static constexpr size_t kHeadLimit = 8192;

  static std::optional<uint32_t> live(uint32_t v) {
    if (v == kTombstone) return std::nullopt;
    return v;
  }

  Map& mutable_head() {
    if (!head_) {
      head_ = std::make_shared<Map>();
    } else if (head_.use_count() > 1) {
      head_ = std::make_shared<Map>(*head_);
    }
    return *head_;
  }

  void maybe_freeze() {
    if (!head_ || head_->size() < kHeadLimit) return;
    levels_.push_back(std::move(head_));
    head_.reset();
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
  std::shared_ptr<Map> head_;
};

}  // namespace tarnwick
