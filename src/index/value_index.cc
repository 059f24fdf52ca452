#include "index/value_index.h"

#include <bit>

namespace tarnwick {

long ValueRun::find(std::string_view k) const {
  size_t lo = 0, hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (key(mid) < k) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < size() && key(lo) == k ? static_cast<long>(lo) : -1;
}

bool ValueLookup::contains(DocId id) const {
  for (const Part& p : parts_) {
    if (p.bits ? p.bits->contains(id) : std::binary_search(p.ids.begin(), p.ids.end(), id)) {
      return true;
    }
  }
  return false;
}

Bitmap ValueLookup::to_bitmap() const {
  Bitmap out;
  out |= *this;
  return out;
}

Bitmap operator&(const ValueLookup& v, const Bitmap& b) {
  Bitmap out;
  std::vector<DocId> kept;
  for (const ValueLookup::Part& p : v.parts()) {
    if (p.bits) {
      out |= *p.bits & b;
      continue;
    }
    // Array parts are small, or the ids since the last freeze: one lookup
    // per id.
    for (DocId id : p.ids) {
      if (b.contains(id)) kept.push_back(id);
    }
  }
  if (!kept.empty()) out.addMany(kept.size(), kept.data());
  return out;
}

Bitmap& operator|=(Bitmap& b, const ValueLookup& v) {
  for (const ValueLookup::Part& p : v.parts()) {
    if (p.bits) {
      b |= *p.bits;
    } else if (!p.ids.empty()) {
      b.addMany(p.ids.size(), p.ids.data());
    }
  }
  return b;
}

Bitmap& operator-=(Bitmap& b, const ValueLookup& v) {
  for (const ValueLookup::Part& p : v.parts()) {
    if (p.bits) {
      b -= *p.bits;
    } else {
      for (DocId id : p.ids) b.remove(id);
    }
  }
  return b;
}

namespace {

// Builds runs key by key, in ascending key order.
class RunBuilder {
 public:
  // The hints are upper bounds of what will be added (keys, their bytes,
  // ids in arrays): the run's storage is allocated once, never regrown.
  RunBuilder(size_t keys_hint, size_t key_bytes_hint, size_t ids_hint) {
    run_ = std::make_shared<ValueRun>();
    run_->key_end.reserve(keys_hint);
    run_->ids_end.reserve(keys_hint);
    run_->keys.reserve(key_bytes_hint);
    run_->ids.reserve(ids_hint);
  }
  // `ids` ascending and unique.
  void add(std::string_view key, std::span<const DocId> ids) {
    if (ids.size() > ValueIndex::kSmallLimit) {
      auto bits = std::make_shared<Bitmap>();
      bits->addMany(ids.size(), ids.data());
      bits->runOptimize();
      add(key, std::move(bits));
      return;
    }
    run_->keys.append(key);
    run_->key_end.push_back(run_->keys.size());
    run_->ids.insert(run_->ids.end(), ids.begin(), ids.end());
    run_->ids_end.push_back(run_->ids.size());
  }
  void add(std::string_view key, std::shared_ptr<const Bitmap> bits) {
    run_->bitmaps.emplace(static_cast<uint32_t>(run_->key_end.size()), std::move(bits));
    run_->keys.append(key);
    run_->key_end.push_back(run_->keys.size());
    run_->ids_end.push_back(run_->ids.size());
  }
  std::shared_ptr<const ValueRun> finish() {
    // A merge reserves for every id of both runs; ids that moved into a
    // bitmap leave room behind, worth giving back only when it is much.
    if (run_->ids.capacity() - run_->ids.size() > run_->ids.size() / 8 + 64) {
      run_->ids.shrink_to_fit();
    }
    return std::move(run_);
  }

 private:
  std::shared_ptr<ValueRun> run_;
};

// Merges two runs; `newer`'s entries were added after `older`'s.
std::shared_ptr<const ValueRun> merge_runs(const ValueRun& older, const ValueRun& newer) {
  RunBuilder out(older.size() + newer.size(), older.keys.size() + newer.keys.size(),
                 older.ids.size() + newer.ids.size());
  size_t i = 0, j = 0;
  std::vector<DocId> both;
  while (i < older.size() || j < newer.size()) {
    int order = 0;  // <0: older's key first; >0: newer's; 0: the same key
    if (j == newer.size()) {
      order = -1;
    } else if (i == older.size()) {
      order = 1;
    } else {
      order = older.key(i).compare(newer.key(j));
    }
    const bool take_old = order <= 0;
    const bool take_new = order >= 0;
    if (take_old && !take_new) {
      if (older.bitmap(i)) {
        out.add(older.key(i), older.bitmaps.at(static_cast<uint32_t>(i)));
      } else {
        out.add(older.key(i), older.small_ids(i));
      }
      ++i;
      continue;
    }
    if (take_new && !take_old) {
      if (newer.bitmap(j)) {
        out.add(newer.key(j), newer.bitmaps.at(static_cast<uint32_t>(j)));
      } else {
        out.add(newer.key(j), newer.small_ids(j));
      }
      ++j;
      continue;
    }
    // The key is in both.
    const Bitmap* a = older.bitmap(i);
    const Bitmap* b = newer.bitmap(j);
    if (a || b) {
      auto bits = std::make_shared<Bitmap>(a ? *a : Bitmap());
      if (!a) bits->addMany(older.small_ids(i).size(), older.small_ids(i).data());
      if (b) {
        *bits |= *b;
      } else {
        bits->addMany(newer.small_ids(j).size(), newer.small_ids(j).data());
      }
      bits->runOptimize();
      out.add(older.key(i), std::move(bits));
    } else {
      const std::span<const DocId> x = older.small_ids(i), y = newer.small_ids(j);
      both.clear();
      std::set_union(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(both));
      out.add(older.key(i), both);
    }
    ++i;
    ++j;
  }
  return out.finish();
}

}  // namespace

ValueLookup ValueIndex::find(std::string_view key) const {
  ValueLookup v;
  for (const auto& run : runs_) {
    const long i = run->find(key);
    if (i < 0) continue;
    const Bitmap* bits = run->bitmap(static_cast<size_t>(i));
    v.add_part({bits ? std::span<const DocId>() : run->small_ids(static_cast<size_t>(i)), bits});
  }
  if (!head_.empty()) {
    auto it = head_.find(key);
    if (it != head_.end()) v.add_part({std::span<const DocId>(it->second), nullptr});
  }
  return v;
}

size_t ValueIndex::size() const {
  size_t n = 0;
  for_each_sorted([&](std::string_view, const ValueLookup&) { ++n; });
  return n;
}

void ValueIndex::add_sorted(HeadIds& ids, DocId id) {
  if (ids.empty() || id > ids.back()) {
    ids.push_back(id);
    return;
  }
  auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (*at != id) ids.insert(at, id);
}

ValueIndex::HeadIds& ValueIndex::head_entry(std::string_view key) {
  auto it = head_.find(key);
  if (it == head_.end()) it = head_.emplace(head_keys_.store(key), HeadIds()).first;
  return it->second;
}

void ValueIndex::copy_head(const ValueIndex& o) {
  head_.reserve(o.head_.size());
  for (const auto& [key, ids] : o.head_) head_.emplace(head_keys_.store(key), ids);
}

void ValueIndex::add(std::string_view key, DocId id) {
  add_sorted(head_entry(key), id);
  if (++head_ids_ >= kHeadLimit) freeze();
}

void ValueIndex::add_many(std::string_view key, const DocId* ids, size_t n) {
  if (n == 0) return;
  HeadIds& v = head_entry(key);
  v.insert(v.end(), ids, ids + n);
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  head_ids_ += n;
  if (head_ids_ >= kHeadLimit) freeze();
}

void ValueIndex::freeze() {
  if (head_.empty()) return;
  std::vector<std::pair<std::string_view, const HeadIds*>> entries;
  entries.reserve(head_.size());
  size_t key_bytes = 0;
  for (const auto& [key, ids] : head_) {
    entries.emplace_back(key, &ids);
    key_bytes += key.size();
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  RunBuilder builder(entries.size(), key_bytes, head_ids_);
  for (const auto& [key, ids] : entries) {
    builder.add(key, std::span<const DocId>(ids->data(), ids->size()));
  }
  runs_.push_back(builder.finish());
  head_.clear();
  head_keys_.clear();
  head_ids_ = 0;
  // Keep run sizes falling geometrically, as a binary counter does: merge
  // the last two while the newer is in the older's power-of-two range (or
  // above). Merging at "at least half the older" instead copies each entry
  // about log(n) / log(1.5) times rather than log2(n), the merges being most
  // of what a freeze costs when every value is new.
  while (runs_.size() >= 2) {
    const ValueRun& older = *runs_[runs_.size() - 2];
    const ValueRun& newer = *runs_.back();
    if (std::bit_width(newer.size()) < std::bit_width(older.size())) break;
    std::shared_ptr<const ValueRun> merged = merge_runs(older, newer);
    runs_.pop_back();
    runs_.back() = std::move(merged);
  }
}

}  // namespace tarnwick
