// Map from term to a shared value object whose copies share storage.
//
// The vocabulary is split into many small shards held by shared pointers.
// Copying the map (a fold taking an image of the index) copies one pointer per
// shard; the writer copies a shard only when it changes one that a snapshot
// still holds. A shard entry is only the term's hash and a pointer to its
// value object (which carries the term text itself), so copying a shard copies
// a few pointers and no strings, and a shard with at most kInlineEntries
// entries is one allocation. With a few entries per shard, the cost of the
// first writes after a fold is proportional to the number of distinct terms
// touched, not to the vocabulary. The shard count doubles as the vocabulary
// grows (average occupancy stays at most kMaxLoad).
//
// V is a value object with a `std::string term` member equal to its key. The
// map hands out mutable access to the *pointer slot* of a key (its shard made
// unique first); what callers may do to the value object itself is up to V's
// own sharing rules (posting lists only ever grow beyond what readers read).
#pragma once

#include <array>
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
  using Ptr = std::shared_ptr<V>;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const V* find(std::string_view key) const {
    if (shards_.empty()) return nullptr;
    const uint64_t h = hash_of(key);
    const auto& shard = shards_[shard_of(h)];
    if (!shard) return nullptr;
    const Entry* e = shard->find(h, key);
    return e ? e->value.get() : nullptr;
  }

  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // The pointer slot of `key` (null when absent), without making its shard
  // unique: the slot must not be reassigned through it. For values whose
  // objects the writer may change in place (append-only posting lists).
  const Ptr* find_slot(std::string_view key) const { return find_slot(key, hash_of(key)); }
  // The same with the key's hash_of() computed by the caller.
  const Ptr* find_slot(std::string_view key, uint64_t h) const {
    if (shards_.empty()) return nullptr;
    const auto& shard = shards_[shard_of(h)];
    if (!shard) return nullptr;
    const Entry* e = shard->find(h, key);
    return e ? &e->value : nullptr;
  }

  const V& at(std::string_view key) const {
    const V* v = find(key);
    if (v == nullptr) throw std::out_of_range("term not in map");
    return *v;
  }

  // Prefetching for callers that look up many keys at once (latency hiding):
  // start loading the shard of hash h; then, once it is likely cached, the
  // value of its first entry with hash h (no key comparison, so the answer is
  // only a hint).
  void prefetch_shard(uint64_t h) const {
    if (shards_.empty()) return;
    if (const Shard* shard = shards_[shard_of(h)].get()) __builtin_prefetch(shard);
  }
  const V* peek(uint64_t h) const {
    if (shards_.empty()) return nullptr;
    const Shard* shard = shards_[shard_of(h)].get();
    if (!shard) return nullptr;
    const Entry* e = shard->find_hash(h);
    return e ? e->value.get() : nullptr;
  }

  static uint64_t hash_of(std::string_view key) {
    // Mix the library hash so the low bits (the shard) are well distributed.
    uint64_t h = std::hash<std::string_view>()(key);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }

  // Sizes an empty map for about `n` terms, so that filling it does not
  // rehash. No effect on a map that already has shards.
  void reserve(size_t n) {
    if (!shards_.empty()) return;
    size_t count = kInitialShards;
    while (count * kMaxLoad < n) count *= 2;
    shards_.resize(count);
  }

  // The pointer slot of `key`, filled with `make(key)` when absent. The shard
  // holding it is made unique first, so the slot may be reassigned freely
  // (the value object it points to may still be shared).
  template <typename Make>
  Ptr& slot(std::string_view key, Make&& make, bool* created = nullptr) {
    if (shards_.empty()) shards_.resize(kInitialShards);
    const uint64_t h = hash_of(key);
    {
      auto& shard = shards_[shard_of(h)];
      if (shard) {
        if (Entry* e = const_cast<Entry*>(shard->find(h, key))) {
          if (shard.use_count() != 1) {
            const size_t i = shard->index_of(e);
            shard = std::make_shared<Shard>(*shard);
            e = &shard->at(i);
          }
          if (created) *created = false;
          return e->value;
        }
      }
    }
    if (size_ + 1 > shards_.size() * kMaxLoad) grow();
    auto& shard = shards_[shard_of(h)];
    if (!shard) {
      shard = std::make_shared<Shard>();
    } else if (shard.use_count() != 1) {
      shard = std::make_shared<Shard>(*shard);
    }
    ++size_;
    if (created) *created = true;
    return shard->push(Entry{h, make(key)}).value;
  }

  // Calls fn(key, value) for every entry, in no particular order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const auto& shard : shards_) {
      if (!shard) continue;
      shard->for_each([&](const Entry& e) { fn(std::string_view(e.value->term), *e.value); });
    }
  }

  void clear() {
    shards_.clear();
    size_ = 0;
  }

 private:
  struct Entry {
    uint64_t hash;
    Ptr value;
  };

  // A few entries inline, the rest (rare at the target load) in `more`.
  struct Shard {
    static constexpr size_t kInlineEntries = 16;
    std::array<Entry, kInlineEntries> first{};
    size_t n = 0;
    std::vector<Entry> more;

    Entry& at(size_t i) { return i < kInlineEntries ? first[i] : more[i - kInlineEntries]; }
    size_t index_of(const Entry* e) const {
      if (e >= first.data() && e < first.data() + kInlineEntries) return e - first.data();
      return kInlineEntries + (e - more.data());
    }
    const Entry* find(uint64_t h, std::string_view key) const {
      const size_t k = std::min(n, kInlineEntries);
      for (size_t i = 0; i < k; ++i) {
        if (first[i].hash == h && first[i].value->term == key) return &first[i];
      }
      for (const Entry& e : more) {
        if (e.hash == h && e.value->term == key) return &e;
      }
      return nullptr;
    }
    const Entry* find_hash(uint64_t h) const {
      const size_t k = std::min(n, kInlineEntries);
      for (size_t i = 0; i < k; ++i) {
        if (first[i].hash == h) return &first[i];
      }
      for (const Entry& e : more) {
        if (e.hash == h) return &e;
      }
      return nullptr;
    }
    Entry& push(Entry e) {
      if (n < kInlineEntries) {
        first[n] = std::move(e);
        return first[n++];
      }
      ++n;
      more.push_back(std::move(e));
      return more.back();
    }
    template <typename Fn>
    void for_each(Fn&& fn) const {
      const size_t k = std::min(n, kInlineEntries);
      for (size_t i = 0; i < k; ++i) fn(first[i]);
      for (const Entry& e : more) fn(e);
    }
  };

  static constexpr size_t kInitialShards = 64;
  static constexpr size_t kMaxLoad = 12;

  size_t shard_of(uint64_t h) const { return static_cast<size_t>(h & (shards_.size() - 1)); }

  void grow() {
    std::vector<std::shared_ptr<Shard>> next(shards_.size() * 2);
    for (const auto& shard : shards_) {
      if (!shard) continue;
      shard->for_each([&](const Entry& e) {
        auto& dst = next[e.hash & (next.size() - 1)];
        if (!dst) dst = std::make_shared<Shard>();
        dst->push(e);
      });
    }
    shards_ = std::move(next);
  }

  std::vector<std::shared_ptr<Shard>> shards_;  // size is 0 or a power of two
  size_t size_ = 0;
};

}  // namespace tarnwick
