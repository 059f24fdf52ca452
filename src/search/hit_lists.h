// Small helpers over hit lists shared by the ranked searches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/bitmap.h"
#include "search/bm25_kernel.h"
#include "search/scoring.h"

namespace tarnwick {

// The last min(|ids|, cap) ids of `ids`, newest (highest id) first, each
// with `score`: the answer of a search that has nothing to rank by (an empty
// query with a filter, a query made only of exclusions).
inline std::vector<ScoredHit> newest_first_hits(const Bitmap& ids, size_t cap, float score) {
  std::vector<ScoredHit> hits;
  const uint64_t n = ids.cardinality();
  if (n == 0 || cap == 0) return hits;
  hits.reserve(static_cast<size_t>(std::min<uint64_t>(n, cap)));
  auto it = ids.begin();
  if (n > cap) {
    uint32_t first = 0;
    ids.select(static_cast<uint32_t>(n - cap), &first);
    it.equalorlarger(first);
  }
  for (; it != ids.end(); ++it) hits.push_back(ScoredHit{*it, score});
  std::reverse(hits.begin(), hits.end());
  return hits;
}

// Keeps the hits whose id lies in `live`, order unchanged.
inline void keep_live_hits(std::vector<ScoredHit>* hits, const Bitmap& live) {
  std::erase_if(*hits, [&](const ScoredHit& h) { return !live.contains(h.id); });
}

// The k best hits sorted best first, exactly as top_k_into_sorted, for
// hits in any order. Much larger lists go through a k-entry heap fed from
// the end: hits that come in ascending id order (match sets) then meet the
// heap newest first, so a hit that only ties the weakest kept one is
// rejected by one comparison instead of displacing it.
inline std::vector<ScoredHit> top_k_hits(std::vector<ScoredHit> hits, size_t k) {
  if (k == 0 || hits.size() <= 8 * k) return top_k_into_sorted(std::move(hits), k);
  bm25_internal::TopK heap(k);
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) heap.offer(*it);
  return std::move(heap).sorted();
}

}  // namespace tarnwick
