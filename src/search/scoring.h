// BM25 scoring and top-k selection, shared by every ranked search.
//
// Arithmetic is 32-bit float throughout, in a fixed order, so that every
// strategy below yields bit-identical scores:
//   idf(df)  = ln(1 + (float(N - df) + 0.5) / (float(df) + 0.5)), 0 when N or
//              df is 0 (the logarithm is rounded once from double precision)
//   avgdl    = max(float(total) / float(max(N, 1)), 1)
//   norm(d)  = (float(dl) / avgdl * 0.75 + 0.25) * 1.2, dl = 1 when 0/unknown
//   part     = float(tf) * 2.2 * w / (norm(d) + float(tf)), 0 when tf = 0
//   score(d) = sum of parts in query-term order, title part before body part
// Hits are ordered by score descending, then internal id descending.
//
// Pure functions over borrowed inputs; they run on the caller's thread under
// whatever pin or lock keeps those inputs alive.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "index/bitmap.h"
#include "index/posting_list.h"

namespace tarnwick {

struct ScoredHit {
  DocId id;
  float score;
};

// A float with a total order: numbers numerically, NaN equal to NaN and
// below every number.
struct OrderedFloat {
  float v;
  friend bool operator<(OrderedFloat a, OrderedFloat b) {
    if (std::isnan(a.v)) return !std::isnan(b.v);
    if (std::isnan(b.v)) return false;
    return a.v < b.v;
  }
  friend bool operator==(OrderedFloat a, OrderedFloat b) {
    return (std::isnan(a.v) && std::isnan(b.v)) || a.v == b.v;
  }
};

// True when `a` ranks before `b`: higher score, or equal score and higher id.
inline bool hit_before(const ScoredHit& a, const ScoredHit& b) {
  const OrderedFloat x{a.score}, y{b.score};
  if (y < x) return true;
  if (x < y) return false;
  return a.id > b.id;
}

// The k best hits sorted best first (partial selection, then a sort of the
// kept ones): always equal to a full sort truncated to k.
std::vector<ScoredHit> top_k_into_sorted(std::vector<ScoredHit> hits, size_t k);

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;

float bm25_idf(uint64_t live_docs, uint64_t df);
float bm25_avgdl(uint64_t total_len, uint64_t live_docs);
inline float bm25_norm(uint32_t dl, float avgdl) {
  const float len = static_cast<float>(dl == 0 ? 1 : dl);
  return (len / avgdl * 0.75f + 0.25f) * 1.2f;
}
inline float bm25_part(uint16_t tf, float norm, float w) {
  const float f = static_cast<float>(tf);
  return f * 2.2f * w / (norm + f);
}

// Document frequency over live documents: the postings' size without
// deletions, else the postings not in `dead` (the assigned, non-live ids),
// counted without materialising anything.
uint64_t bm25_live_df(PostingSpan postings, const Bitmap& dead, bool has_deletions);

struct BlockBounds;

// One distinct query term: its postings in each field (empty when absent)
// and the field weights (the idfs for BM25). Block bounds, when given,
// describe the first entries of a field's postings (search/block_bounds.h)
// and let top-k scoring skip blocks that cannot reach the k-th score.
struct Bm25Term {
  PostingSpan title;
  PostingSpan body;
  float title_w = 0;
  float body_w = 0;
  const BlockBounds* title_blocks = nullptr;
  const BlockBounds* body_blocks = nullptr;
};

// How candidates are scored. kAuto: candidate-driven random access when
// 8 * candidates < postings, else the document-at-a-time merge; top-k
// requests prune with upper bounds. The forced values exist for tests, which
// check that every strategy returns the same hits with the same scores.
enum class Bm25Strategy : uint8_t { kAuto, kRandomAccess, kMerge, kExhaustive };

// A yes/no test of single documents that may keep cursors: it is asked
// about strictly ascending ids.
class DocTest {
 public:
  virtual ~DocTest() = default;
  virtual bool contains(DocId d) = 0;
};

struct Bm25Request {
  const std::vector<Bm25Term>* terms = nullptr;
  bool match_any = true;
  // Candidates must lie in `restrict` when given (a filter's result, a
  // subset of the live set); otherwise they must not lie in `dead` when
  // given.
  const Bitmap* restrict = nullptr;
  const Bitmap* dead = nullptr;
  // Without `restrict`: candidates must also pass `admit` when given (a
  // match set tested document by document instead of built).
  DocTest* admit = nullptr;
  float avgdl = 1.0f;
  // 0: every candidate with its score, in ascending id order. Otherwise at
  // most k hits, best first (exactly the k best of all candidates).
  size_t k = 0;
  Bm25Strategy strategy = Bm25Strategy::kAuto;
};

}  // namespace tarnwick
