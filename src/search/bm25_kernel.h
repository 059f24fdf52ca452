// The BM25 scoring loop over posting spans (see search/scoring.h for the
// arithmetic), instantiated per document-length lookup.
//
// Candidates are the documents in the union (match_any) or the intersection
// of the terms' document sets (title ∪ body postings), restricted by the
// request. They are enumerated either from a small restriction bitmap or by
// walking the posting cursors in ascending id order. Each candidate's score
// is the same float expression whatever the strategy.
//
// Top-k pruning (k > 0, automatic strategy): one posting list (a term in one
// field) contributes less than 2.2 * its idf, because tf / (norm + tf) < 1
// (norm >= 0.3). Lists are ordered by that bound; once the heap holds k hits
// with minimum score θ, the lists whose bounds sum (with a safety margin for
// float rounding) below θ cannot lift a document to θ alone, so documents
// found only in them are never visited (MaxScore). A document whose bound equals θ
// is still scored, and every newly visited document has a higher id than the
// hits kept, so ties resolve exactly as in a full sort: the result is the
// same k hits, same scores, same order as scoring every candidate.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "search/block_bounds.h"
#include "search/scoring.h"

namespace tarnwick {
namespace bm25_internal {

inline constexpr uint64_t kEnd = uint64_t{1} << 32;

// A forward cursor over one posting span.
struct SpanCursor {
  const DocId* ids = nullptr;
  const uint16_t* tfs = nullptr;
  size_t n = 0;
  size_t pos = 0;

  uint64_t current() const { return pos < n ? ids[pos] : kEnd; }
  // Moves to the first entry >= target (any target up to kEnd).
  void seek_to(uint64_t target) {
    if (target >= kEnd) {
      pos = n;
    } else {
      seek(static_cast<DocId>(target));
    }
  }
  // Moves to the first entry >= d (galloping); true when it is d.
  bool seek(DocId d) {
    if (pos >= n) return false;
    if (ids[pos] >= d) return ids[pos] == d;
    size_t lo = pos, step = 1, hi = pos + 1;
    while (hi < n && ids[hi] < d) {
      lo = hi;
      step <<= 1;
      hi = lo + step;
    }
    if (hi > n) hi = n;
    pos = static_cast<size_t>(std::lower_bound(ids + lo + 1, ids + hi, d) - ids);
    return pos < n && ids[pos] == d;
  }
};

// Binary search over the whole span: the term frequency of d, 0 if absent.
inline uint16_t tf_random_access(const PostingSpan& s, DocId d) {
  const DocId* it = std::lower_bound(s.ids, s.ids + s.size, d);
  return (it != s.ids + s.size && *it == d) ? s.tfs[it - s.ids] : 0;
}

// Heap of the k best hits; its top is the weakest kept hit.
class TopK {
 public:
  explicit TopK(size_t k) : k_(k) { heap_.reserve(std::min<size_t>(k + 1, 4096)); }
  bool full() const { return heap_.size() >= k_; }
  float threshold() const { return heap_.front().score; }
  void offer(ScoredHit h) {
    if (heap_.size() < k_) {
      heap_.push_back(h);
      std::push_heap(heap_.begin(), heap_.end(), hit_before);
    } else if (!(h.score < heap_.front().score) && hit_before(h, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), hit_before);
      heap_.back() = h;
      std::push_heap(heap_.begin(), heap_.end(), hit_before);
    }
  }
  std::vector<ScoredHit> sorted() && {
    std::sort(heap_.begin(), heap_.end(), hit_before);
    return std::move(heap_);
  }

 private:
  size_t k_;
  std::vector<ScoredHit> heap_;
};

}  // namespace bm25_internal

// Scores the candidates of `r`. `doc_len(id)` returns the stored length (0
// or unknown counts as 1).
template <class LenFn>
std::vector<ScoredHit> bm25_score(const Bm25Request& r, LenFn&& doc_len) {
  using namespace bm25_internal;
  const std::vector<Bm25Term>& terms = *r.terms;
  const size_t t_count = terms.size();
  std::vector<ScoredHit> out;
  if (t_count == 0) return out;

  uint64_t postings_total = 0;
  for (const Bm25Term& t : terms) postings_total += t.title.size + t.body.size;
  if (postings_total == 0) return out;

  // Cursors: 2 per term (title, body), used for enumeration and for the
  // merge lookups.
  std::vector<SpanCursor> cur(2 * t_count);
  for (size_t i = 0; i < t_count; ++i) {
    cur[2 * i] = SpanCursor{terms[i].title.ids, terms[i].title.tfs, terms[i].title.size, 0};
    cur[2 * i + 1] = SpanCursor{terms[i].body.ids, terms[i].body.tfs, terms[i].body.size, 0};
  }
  const bool random_access = r.strategy == Bm25Strategy::kRandomAccess;

  // Score of d; scoring cursors are positioned at or after d afterwards.
  auto score_of = [&](DocId d) {
    const float norm = bm25_norm(doc_len(d), r.avgdl);
    float s = 0.0f;
    for (size_t i = 0; i < t_count; ++i) {
      const Bm25Term& t = terms[i];
      uint16_t tf_t = 0, tf_b = 0;
      if (random_access) {
        if (t.title.size) tf_t = tf_random_access(t.title, d);
        if (t.body.size) tf_b = tf_random_access(t.body, d);
      } else {
        if (cur[2 * i].seek(d)) tf_t = cur[2 * i].tfs[cur[2 * i].pos];
        if (cur[2 * i + 1].seek(d)) tf_b = cur[2 * i + 1].tfs[cur[2 * i + 1].pos];
      }
      if (tf_t) s += bm25_part(tf_t, norm, t.title_w);
      if (tf_b) s += bm25_part(tf_b, norm, t.body_w);
    }
    return s;
  };
  // Whether d is in term i's document set (moves only term i's cursors).
  auto term_has = [&](size_t i, DocId d) {
    const bool in_title = cur[2 * i].seek(d);
    const bool in_body = cur[2 * i + 1].seek(d);
    return in_title || in_body;
  };
  auto matches_terms = [&](DocId d) {
    if (r.match_any) {
      bool any = false;
      for (size_t i = 0; i < t_count; ++i) any = term_has(i, d) || any;
      return any;
    }
    for (size_t i = 0; i < t_count; ++i) {
      if (!term_has(i, d)) return false;
    }
    return true;
  };

  const bool top_k = r.k > 0;
  TopK heap(top_k ? r.k : 0);
  auto emit = [&](DocId d, float s) {
    if (top_k) {
      heap.offer(ScoredHit{d, s});
    } else {
      out.push_back(ScoredHit{d, s});
    }
  };
  auto finish = [&]() -> std::vector<ScoredHit> {
    if (top_k) return std::move(heap).sorted();
    return std::move(out);
  };

  // 1. A small restriction set drives: walk its ids, test the terms.
  const bool restrict_drives =
      r.restrict != nullptr &&
      (r.strategy == Bm25Strategy::kRandomAccess ||
       (r.strategy == Bm25Strategy::kAuto && 8 * r.restrict->cardinality() < postings_total));
  if (restrict_drives) {
    for (DocId d : *r.restrict) {
      if (!matches_terms(d)) continue;
      emit(d, score_of(d));
    }
    return finish();
  }

  auto admissible = [&](DocId d) {
    if (r.restrict) return r.restrict->contains(d);
    return !(r.dead && r.dead->contains(d));
  };

  // 2. The posting cursors drive. Upper bounds per term (double, with a
  //    margin far above the float rounding of a sum of parts).
  const bool prune = top_k && r.strategy == Bm25Strategy::kAuto && t_count <= 64;
  std::vector<double> ub(t_count);
  for (size_t i = 0; i < t_count; ++i) {
    double b = 0;
    if (terms[i].title.size) b += 2.2 * static_cast<double>(terms[i].title_w);
    if (terms[i].body.size) b += 2.2 * static_cast<double>(terms[i].body_w);
    ub[i] = b * (1.0 + 1e-4) + 1e-30;
  }

  if (!r.match_any) {
    // The term with the fewest postings leads; the others are tested.
    size_t lead = 0;
    for (size_t i = 1; i < t_count; ++i) {
      if (terms[i].title.size + terms[i].body.size <
          terms[lead].title.size + terms[lead].body.size) {
        lead = i;
      }
    }
    double ub_all = 0;
    for (double b : ub) ub_all += b;
    // The lead term's own cursors enumerate; separate copies score.
    SpanCursor lt = cur[2 * lead], lb = cur[2 * lead + 1];
    for (;;) {
      const uint64_t next = std::min(lt.current(), lb.current());
      if (next == kEnd) break;
      const DocId d = static_cast<DocId>(next);
      if (lt.current() == d) ++lt.pos;
      if (lb.current() == d) ++lb.pos;
      if (prune && heap.full() && ub_all < heap.threshold()) break;
      if (!admissible(d)) continue;
      bool all = true;
      for (size_t i = 0; i < t_count && all; ++i) {
        if (i != lead) all = term_has(i, d);
      }
      if (!all) continue;
      emit(d, score_of(d));
    }
    return finish();
  }

  // Any term. The 2T lists (term, field) sorted by their own bound; those
  // before `first_essential` (bounds summing below θ) never start a
  // candidate, since a document found only in them cannot reach θ. A
  // common term that is rare in titles thus keeps only its title list
  // essential.
  const size_t l_count = 2 * t_count;
  std::vector<size_t> lists(l_count);
  std::vector<double> list_ub(l_count);
  for (size_t j = 0; j < l_count; ++j) {
    lists[j] = j;
    const Bm25Term& t = terms[j / 2];
    const float w = j % 2 ? t.body_w : t.title_w;
    list_ub[j] = (cur[j].n ? 2.2 * static_cast<double>(w) : 0.0) * (1.0 + 1e-4) + 1e-30;
  }
  if (prune) {
    std::stable_sort(lists.begin(), lists.end(),
                     [&](size_t a, size_t b) { return list_ub[a] < list_ub[b]; });
  }
  std::vector<double> prefix(l_count);
  double acc = 0;
  for (size_t j = 0; j < l_count; ++j) prefix[j] = acc += list_ub[lists[j]];
  // Block bounds per list, in double with the same margin; lists without
  // block bounds (short or from the writer's index) use their global bound.
  std::vector<std::vector<double>> block_ub(l_count);
  std::vector<size_t> covered(l_count, 0);
  bool any_blocks = false;
  if (prune) {
    for (size_t j = 0; j < l_count; ++j) {
      const Bm25Term& t = terms[j / 2];
      const BlockBounds* b = j % 2 ? t.body_blocks : t.title_blocks;
      if (!b || !cur[j].n) continue;
      const double w = j % 2 ? t.body_w : t.title_w;
      const double scale = 2.2 * w * std::max(1.0, r.avgdl / b->avgdl) * (1.0 + 1e-4);
      block_ub[j].resize(b->max_f.size());
      for (size_t k = 0; k < b->max_f.size(); ++k) block_ub[j][k] = b->max_f[k] * scale + 1e-30;
      covered[j] = std::min(b->covered, cur[j].n);
      any_blocks = true;
    }
  }
  // The bound of list j's current block and the last id in it.
  auto block_bound = [&](size_t j) {
    const size_t p = cur[j].pos;
    return p < covered[j] ? block_ub[j][p >> kBoundBlockShift] : list_ub[j];
  };
  auto block_last_id = [&](size_t j) -> uint64_t {
    const size_t p = cur[j].pos;
    if (p >= covered[j]) return cur[j].ids[cur[j].n - 1];
    const size_t end = std::min(((p >> kBoundBlockShift) + 1) << kBoundBlockShift, covered[j]);
    return cur[j].ids[end - 1];
  };

  size_t first_essential = 0;
  // One set of cursors enumerates and scores: the essential ones stand at or
  // after the next candidate, the others only move forward when scoring.
  for (;;) {
    if (prune && heap.full()) {
      const float theta = heap.threshold();
      while (first_essential < l_count && prefix[first_essential] < theta) ++first_essential;
      if (first_essential == l_count) break;
    }
    uint64_t next = kEnd;
    for (size_t j = first_essential; j < l_count; ++j) {
      next = std::min(next, cur[lists[j]].current());
    }
    if (next == kEnd) break;
    const DocId d = static_cast<DocId>(next);
    if (any_blocks && heap.full()) {
      // Bound of d from the current blocks of the lists holding it, plus the
      // non-essential lists. Below θ, every document before `target` is
      // bounded the same way (it lies only in those lists among the
      // essential ones, within the same blocks), so all of them are skipped.
      double bound = first_essential ? prefix[first_essential - 1] : 0.0;
      uint64_t target = kEnd, other = kEnd;
      for (size_t j = first_essential; j < l_count; ++j) {
        const size_t l = lists[j];
        if (cur[l].current() == d) {
          bound += block_bound(l);
          target = std::min(target, block_last_id(l) + 1);
        } else {
          other = std::min(other, cur[l].current());
        }
      }
      if (bound < heap.threshold()) {
        target = std::min(target, other);
        for (size_t j = first_essential; j < l_count; ++j) {
          if (cur[lists[j]].current() == d) cur[lists[j]].seek_to(target);
        }
        continue;
      }
    }
    if (admissible(d)) emit(d, score_of(d));
    for (size_t j = first_essential; j < l_count; ++j) {
      if (cur[lists[j]].current() == d) ++cur[lists[j]].pos;
    }
  }
  return finish();
}

}  // namespace tarnwick
