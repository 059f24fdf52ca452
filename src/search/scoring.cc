/*
 * Implements the top-k selection and the BM25 helpers whose formulas the header fixes, each a pure
 * function of its arguments.
 */
#include "search/scoring.h"

#include <algorithm>
#include <cmath>

namespace tarnwick {

std::vector<ScoredHit> top_k_into_sorted(std::vector<ScoredHit> hits, size_t k) {
  if (k == 0) return {};
  // nth_element moves the k best hits in hit_before order to the front, unordered, and only those
  // are sorted. A list no longer than k is sorted whole.
  if (hits.size() > k) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k - 1), hits.end(),
                     hit_before);
    hits.resize(k);
  }
  std::sort(hits.begin(), hits.end(), hit_before);
  return hits;
}

float bm25_idf(uint64_t live_docs, uint64_t df) {
  // Clamping df to N keeps N - df from wrapping. Example: N = 10 and df = 2 give x = 1 + 8.5 / 2.5
  // = 4.4, ln about 1.48.
  df = std::min(df, live_docs);
  if (live_docs == 0 || df == 0) return 0.0f;
  const float n_minus_df = static_cast<float>(live_docs - df);
  const float d = static_cast<float>(df);
  const float x = 1.0f + (n_minus_df + 0.5f) / (d + 0.5f);
  // ln of a float argument, rounded once to float.
  return static_cast<float>(std::log(static_cast<double>(x)));
}

float bm25_avgdl(uint64_t total_len, uint64_t live_docs) {
  const float avg =
      static_cast<float>(total_len) / static_cast<float>(std::max<uint64_t>(live_docs, 1));
  // An empty index (total 0, N raised to 1) gives avgdl 1, so bm25_norm never divides by 0.
  return avg < 1.0f ? 1.0f : avg;
}

uint64_t bm25_live_df(PostingSpan postings, const Bitmap& dead, bool has_deletions) {
  if (!has_deletions || postings.size == 0) return postings.size;
  const DocId lo = postings.ids[0];
  const DocId hi = postings.ids[postings.size - 1];
  // Few dead ids in the postings' range: look each up in the postings;
  // otherwise test each posting against the dead set.
  const uint64_t dead_in_range = dead.rank(hi) - (lo == 0 ? 0 : dead.rank(lo - 1));
  uint64_t gone = 0;
  // Example: 1000 postings with 50 dead ids in their range gives 800 < 1000, so the dead ids are
  // walked. Each lower_bound starts where the last ended, since both lists ascend.
  if (dead_in_range * 16 < postings.size) {
    const DocId* from = postings.ids;
    const DocId* const end = postings.ids + postings.size;
    Bitmap::const_iterator it = dead.begin();
    it.equalorlarger(lo);
    for (; it != dead.end() && *it <= hi; ++it) {
      from = std::lower_bound(from, end, *it);
      if (from == end) break;
      if (*from == *it) ++gone;
    }
  } else {
    for (size_t i = 0; i < postings.size; ++i) gone += dead.contains(postings.ids[i]);
  }
  return postings.size - gone;
}

}  // namespace tarnwick
