// Map from term to a value object that the map's copies share.
//
// The vocabulary is split into many small shards held by shared pointers,
// grouped in pages of kPageShards shard pointers, themselves held by shared
// pointers. Copying the map (a fold taking an image of the index) copies one
// pointer per page; the writer copies a page and a shard only when it changes
// a shard that a snapshot still holds (a new term, or a slot reassigned). A
// shard entry is only a 32-bit tag of the term's hash and a plain pointer to
// its value object (which carries the term text itself), so copying a shard
// copies a few words and touches no reference count, and a shard with at
// most kInlineEntries entries is one allocation. The count and the tags of a
// shard share its first cache lines, so a lookup reads those and then only
// the value objects whose tag matches. The shard count doubles as the
// vocabulary grows (average occupancy stays at most kMaxLoad).
//
// Ownership of the value objects: a map and every copy taken of it share one
// store, which owns every value object any of them ever made; values are
// freed only when the last map holding the store is gone. A term is never
// taken out of a map (clear() drops the whole store reference), so nothing
// accumulates in a store that no copy could reach, apart from the rare value
// whose slot was reassigned. A map may also point at values of another map's
// store (share()); it then holds that store too.
//
// V is a value object with a `std::string term` member equal to its key. The
// map hands out mutable access to the *pointer slot* of a key (its shard made
// unique first); what callers may do to the value object itself is up to V's
// own sharing rules (posting lists only ever grow beyond what readers read).
//
// Threads: the store is shared with copies that other threads read, but only
// read through the shards; only one map of a lineage (the writer's) adds
// values, and copies never add.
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
  // A value object's slot: the pointer a shard holds.
  using Ptr = V*;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const V* find(std::string_view key) const {
    const Ptr* p = find_slot(key);
    return p ? *p : nullptr;
  }

  bool contains(std::string_view key) const { return find(key) != nullptr; }

  const V& at(std::string_view key) const {
    const V* v = find(key);
    if (v == nullptr) throw std::out_of_range("term not in map");
    return *v;
  }

  // The pointer slot of `key` (null when absent), without making its shard
  // unique: the slot must not be reassigned through it. For values whose
  // objects the writer may change in place (append-only posting lists).
  const Ptr* find_slot(std::string_view key) const { return find_slot(key, hash_of(key)); }
  // The same with the key's hash_of() computed by the caller.
  const Ptr* find_slot(std::string_view key, uint64_t h) const {
    if (pages_.empty()) return nullptr;
    const Shard* shard = shard_at(shard_of(h)).get();
    if (!shard) return nullptr;
    const int i = shard->find(tag_of(h), key);
    return i < 0 ? nullptr : &shard->value(i);
  }

  // Prefetching for callers that look up many keys at once (latency hiding),
  // in stages that each read only what an earlier stage started loading:
  // prefetch_shard_pointer(h) starts loading the shard's pointer;
  // prefetch_shard(h) starts loading the shard's count and tags; later,
  // peek_slot(h) reads those and returns the slot of the first entry whose tag
  // matches h (a hint: no key comparison), to be prefetched in turn; later
  // still, the slot's pointer leads to the value object.
  void prefetch_shard_pointer(uint64_t h) const {
    if (!pages_.empty()) __builtin_prefetch(&shard_at(shard_of(h)));
  }
  void prefetch_shard(uint64_t h) const {
    if (pages_.empty()) return;
    if (const Shard* shard = shard_at(shard_of(h)).get()) {
      __builtin_prefetch(shard);
      __builtin_prefetch(reinterpret_cast<const char*>(shard) + 63);
    }
  }
  const Ptr* peek_slot(uint64_t h) const {
    if (pages_.empty()) return nullptr;
    const Shard* shard = shard_at(shard_of(h)).get();
    if (!shard) return nullptr;
    const int i = shard->find_tag(tag_of(h));
    return i < 0 ? nullptr : &shard->value(i);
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
    if (!pages_.empty()) return;
    size_t count = kInitialShards;
    while (count * kMaxLoad < n) count *= 2;
    make_pages(count);
  }

  // Moves a value object into the store shared by this map and its copies
  // and returns it, for a slot. Writer only (see the header comment).
  Ptr own(std::unique_ptr<V> value) {
    if (!store_) store_ = std::make_shared<Store>();
    store_->values.push_back(std::move(value));
    return store_->values.back().get();
  }

  // The pointer slot of `key`, filled with own(make(key)) when absent
  // (`make` returns a std::unique_ptr<V>). The shard holding it is made
  // unique first, so the slot may be reassigned freely, to a value from
  // own() (the value object it pointed to may still be shared).
  template <typename Make>
  Ptr& slot(std::string_view key, Make&& make, bool* created = nullptr) {
    return slot_with(
        key, [&](std::string_view k) { return own(make(k)); }, created);
  }

  // slot() for a key known to be absent, `h` being hash_of(key): adds
  // own(make(key)) without looking for the key again.
  template <typename Make>
  Ptr& insert_absent(std::string_view key, uint64_t h, Make&& make) {
    return insert_new(h, own(make(key)));
  }

  // Points `key` at `value`, a value object of `owner`'s store (owner is
  // another map, whose values this one borrows: the live delta's maps borrow
  // the writer's lists). This map holds that store from now on.
  void share(std::string_view key, Ptr value, const TermMap& owner) {
    if (owner.store_ != store_) {
      if (!store_) {
        store_ = owner.store_;
      } else if (borrowed_.empty() || borrowed_.back() != owner.store_) {
        borrowed_.push_back(owner.store_);
      }
    }
    slot_with(
        key, [value](std::string_view) { return value; }, nullptr) = value;
  }

  // Calls fn(key, value) for every entry, in no particular order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const auto& page : pages_) {
      for (const auto& shard : page->shards) {
        if (!shard) continue;
        for (uint32_t i = 0; i < shard->n; ++i) {
          const V& v = *shard->value(i);
          fn(std::string_view(v.term), v);
        }
      }
    }
  }

  void clear() {
    pages_.clear();
    size_ = 0;
    store_.reset();
    borrowed_.clear();
  }

 private:
  // slot() with `make(key)` returning the pointer to put in a new slot.
  template <typename MakePtr>
  Ptr& slot_with(std::string_view key, MakePtr&& make, bool* created) {
    if (pages_.empty()) make_pages(kInitialShards);
    const uint64_t h = hash_of(key);
    {
      const Shard* found = shard_at(shard_of(h)).get();
      const int i = found ? found->find(tag_of(h), key) : -1;
      if (i >= 0) {
        auto& shard = shard_for_write(shard_of(h));
        if (shard.use_count() != 1) shard = std::make_shared<Shard>(*shard);
        if (created) *created = false;
        return shard->value(i);
      }
    }
    if (created) *created = true;
    return insert_new(h, make(key));
  }
  // Adds an entry known to be absent, `h` being hash_of(its term).
  Ptr& insert_new(uint64_t h, Ptr value) {
    if (pages_.empty()) make_pages(kInitialShards);
    if (size_ + 1 > shard_count() * kMaxLoad) grow();
    auto& shard = shard_for_write(shard_of(h));
    if (!shard) {
      shard = std::make_shared<Shard>();
    } else if (shard.use_count() != 1) {
      shard = std::make_shared<Shard>(*shard);
    }
    ++size_;
    return shard->push(tag_of(h), value);
  }

  // A few entries inline, the rest (rare at the target load) in `more_*`.
  // Entry i is (tags[i], values[i]) for i < kInlineEntries.
  struct Shard {
    static constexpr size_t kInlineEntries = 15;
    uint32_t n = 0;
    std::array<uint32_t, kInlineEntries> tags{};
    std::array<Ptr, kInlineEntries> values{};  // not owned: see Store
    std::vector<uint32_t> more_tags;
    std::vector<Ptr> more_values;

    uint32_t tag(size_t i) const {
      return i < kInlineEntries ? tags[i] : more_tags[i - kInlineEntries];
    }
    Ptr& value(size_t i) {
      return i < kInlineEntries ? values[i] : more_values[i - kInlineEntries];
    }
    const Ptr& value(size_t i) const {
      return i < kInlineEntries ? values[i] : more_values[i - kInlineEntries];
    }
    int find(uint32_t t, std::string_view key) const {
      for (uint32_t i = 0; i < n; ++i) {
        if (tag(i) == t && value(i)->term == key) return static_cast<int>(i);
      }
      return -1;
    }
    int find_tag(uint32_t t) const {
      for (uint32_t i = 0; i < n; ++i) {
        if (tag(i) == t) return static_cast<int>(i);
      }
      return -1;
    }
    Ptr& push(uint32_t t, Ptr v) {
      if (n < kInlineEntries) {
        tags[n] = t;
        values[n] = v;
        return values[n++];
      }
      ++n;
      more_tags.push_back(t);
      more_values.push_back(v);
      return more_values.back();
    }
  };

  // Owns the value objects of a lineage of maps (a map and its copies).
  // Only the writer appends; everyone else only holds it.
  struct Store {
    std::vector<std::unique_ptr<V>> values;
  };

  static constexpr size_t kPageShards = 64;
  static constexpr size_t kInitialShards = kPageShards;
  static constexpr size_t kMaxLoad = 12;

  struct Page {
    std::array<std::shared_ptr<Shard>, kPageShards> shards;
  };

  // The low bits of a hash choose the shard, the high 32 bits are its tag.
  static uint32_t tag_of(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
  size_t shard_count() const { return pages_.size() * kPageShards; }
  size_t shard_of(uint64_t h) const { return static_cast<size_t>(h & (shard_count() - 1)); }
  const std::shared_ptr<Shard>& shard_at(size_t s) const {
    return pages_[s / kPageShards]->shards[s % kPageShards];
  }
  // The pointer slot of shard s, its page made unique first.
  std::shared_ptr<Shard>& shard_for_write(size_t s) {
    auto& page = pages_[s / kPageShards];
    if (page.use_count() != 1) page = std::make_shared<Page>(*page);
    return page->shards[s % kPageShards];
  }
  void make_pages(size_t shards) {
    pages_.resize(shards / kPageShards);
    for (auto& page : pages_) page = std::make_shared<Page>();
  }

  void grow() {
    TermMap next;
    next.make_pages(shard_count() * 2);
    for (const auto& page : pages_) {
      for (const auto& shard : page->shards) {
        if (!shard) continue;
        for (uint32_t i = 0; i < shard->n; ++i) {
          const Ptr v = shard->value(i);
          const uint64_t h = hash_of(v->term);
          const size_t s = next.shard_of(h);
          auto& dst = next.pages_[s / kPageShards]->shards[s % kPageShards];
          if (!dst) dst = std::make_shared<Shard>();
          dst->push(tag_of(h), v);
        }
      }
    }
    pages_ = std::move(next.pages_);
  }

  // A power of two (>= 1) of pages once anything was added; all non-null.
  std::vector<std::shared_ptr<Page>> pages_;
  size_t size_ = 0;
  // Owns what own() made (null until then); the slots may also point into
  // the stores of borrowed_ (see share()).
  std::shared_ptr<Store> store_;
  std::vector<std::shared_ptr<Store>> borrowed_;
};

}  // namespace tarnwick
