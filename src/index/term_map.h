// Map from term to a shared value whose copies share storage.
//
// The vocabulary is split into many small shards held by shared pointers.
// Copying the map (a fold taking an image of the index) copies one pointer per
// shard; the writer copies a shard only when it changes one that a snapshot
// still holds. With a few entries per shard, the cost of the first writes
// after a fold is proportional to the number of distinct terms touched, not to
// the vocabulary. The shard count doubles as the vocabulary grows (average
// occupancy stays at most kMaxLoad), so lookups scan a handful of entries.
//
// Values are shared pointers themselves (posting bitmaps, tf lists); the map
// hands out mutable access to the *slot*, and callers copy-on-write the value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

template <typename V>
class TermMap {
 public:
  struct Entry {
    uint64_t hash;
    std::string key;
    V value;
  };

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const V* find(std::string_view key) const {
    if (shards_.empty()) return nullptr;
    const uint64_t h = hash_of(key);
    const auto& shard = shards_[shard_of(h)];
    if (!shard) return nullptr;
    for (const Entry& e : *shard) {
      if (e.hash == h && e.key == key) return &e.value;
    }
    return nullptr;
  }

  bool contains(std::string_view key) const { return find(key) != nullptr; }

  const V& at(std::string_view key) const {
    const V* v = find(key);
    if (v == nullptr) throw std::out_of_range("term not in map");
    return *v;
  }

  // The slot of `key`, created with `make()` when absent. The shard holding it
  // is made unique first, so the slot may be assigned freely.
  template <typename Make>
  V& slot(std::string_view key, Make&& make, bool* created = nullptr) {
    if (shards_.empty()) shards_.resize(kInitialShards);
    const uint64_t h = hash_of(key);
    auto& shard = shards_[shard_of(h)];
    if (!shard) {
      shard = std::make_shared<Shard>();
    } else {
      for (size_t i = 0; i < shard->size(); ++i) {
        const Entry& e = (*shard)[i];
        if (e.hash == h && e.key == key) {
          if (shard.use_count() != 1) shard = std::make_shared<Shard>(*shard);
          if (created) *created = false;
          return (*shard)[i].value;
        }
      }
      if (shard.use_count() != 1) shard = std::make_shared<Shard>(*shard);
    }
    shard->push_back(Entry{h, std::string(key), make()});
    ++size_;
    if (created) *created = true;
    V& v = shard->back().value;
    if (size_ > shards_.size() * kMaxLoad) {
      grow();
      return *const_cast<V*>(find(key));
    }
    return v;
  }

  // Calls fn(key, value) for every entry, in no particular order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const auto& shard : shards_) {
      if (!shard) continue;
      for (const Entry& e : *shard) fn(std::string_view(e.key), e.value);
    }
  }

  void clear() {
    shards_.clear();
    size_ = 0;
  }

 private:
  using Shard = std::vector<Entry>;
  static constexpr size_t kInitialShards = 64;
  static constexpr size_t kMaxLoad = 2;

  static uint64_t hash_of(std::string_view key) {
    // Mix the library hash so the top bits (the shard) are well distributed.
    uint64_t h = std::hash<std::string_view>()(key);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }
  size_t shard_of(uint64_t h) const { return static_cast<size_t>(h & (shards_.size() - 1)); }

  void grow() {
    std::vector<std::shared_ptr<Shard>> next(shards_.size() * 2);
    for (const auto& shard : shards_) {
      if (!shard) continue;
      for (const Entry& e : *shard) {
        auto& dst = next[e.hash & (next.size() - 1)];
        if (!dst) dst = std::make_shared<Shard>();
        dst->push_back(e);
      }
    }
    shards_ = std::move(next);
  }

  std::vector<std::shared_ptr<Shard>> shards_;  // size is 0 or a power of two
  size_t size_ = 0;
};

}  // namespace tarnwick
