/*
 * Computes, for one term's postings in one field of a Base, the largest saturation in each
 * 64-entry block, cached in a per-Base map created on first use. base_block_bounds looks the term
 * up under the cache lock and builds on a miss without holding it. It then inserts with
 * try_emplace, so an entry a racing builder stored first is kept and returned.
 */
#include "search/block_bounds.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "absl/container/flat_hash_map.h"

namespace tarnwick {
namespace {

struct BaseSearchCache {
  Mutex mu;
  absl::flat_hash_map<std::string, std::shared_ptr<const BlockBounds>> fields[2] TW_GUARDED_BY(mu);
};

BaseSearchCache& cache_of(const Base& base) {
  MutexLock lock(base.search_cache_mu);
  if (!base.search_cache) base.search_cache = std::make_shared<BaseSearchCache>();
  return *static_cast<BaseSearchCache*>(base.search_cache.get());
}

std::shared_ptr<const BlockBounds> build(const Base& base, PostingSpan p) {
  auto b = std::make_shared<BlockBounds>();
  // Rounds up: 130 postings give (130 + 63) >> 6 = 3 blocks, the last holding 2 entries.
  const size_t blocks = (p.size + kBoundBlockSize - 1) >> kBoundBlockShift;
  b->max_f.assign(blocks, 0.0);
  b->covered = p.size;
  const uint64_t n = base.valid.cardinality();
  // An empty valid set counts as one document, and the average is at least 1, so k stays finite.
  b->avgdl = std::max(1.0, static_cast<double>(base.total_len) / static_cast<double>(n ? n : 1));
  const double k = 0.9 / b->avgdl;
  const SharedChunkedVector<uint32_t>& lens = base.doc_lens;
  for (size_t i = 0; i < p.size; ++i) {
    const uint16_t tf = p.tfs[i];
    if (tf == 0) continue;
    const DocId d = p.ids[i];
    const uint32_t len = d < lens.size() && lens[d] != 0 ? lens[d] : 1;
    // Same as tf / (tf + 1.2 * (0.75 * len / avgdl + 0.25)), since 1.2 * 0.25 = 0.3 and 1.2 * 0.75
    // = 0.9.
    const double f = tf / (tf + 0.3 + k * len);
    double& m = b->max_f[i >> kBoundBlockShift];
    if (f > m) m = f;
  }
  return b;
}

}  // namespace

std::shared_ptr<const BlockBounds> base_block_bounds(const Base& base, TextField field,
                                                     std::string_view term,
                                                     PostingSpan base_postings) {
  if (base_postings.empty()) return nullptr;
  BaseSearchCache& cache = cache_of(base);
  const int f = field == TextField::kBody ? 1 : 0;
  {
    MutexLock lock(cache.mu);
    auto it = cache.fields[f].find(absl::string_view(term.data(), term.size()));
    if (it != cache.fields[f].end()) return it->second;
  }
  // Built outside the lock; a racing builder computes the same bounds.
  std::shared_ptr<const BlockBounds> built = build(base, base_postings);
  MutexLock lock(cache.mu);
  return cache.fields[f].try_emplace(std::string(term), std::move(built)).first->second;
}

}  // namespace tarnwick
