// The BM25 scoring loop over posting spans (see search/scoring.h for the
// arithmetic), instantiated per document-length lookup.
//
// Candidates are the documents in the union (match_any) or the intersection
// of the terms' document sets (title ∪ body postings), restricted by the
// request. They are enumerated either from a small restriction bitmap or by
// walking the posting cursors in ascending id order. Each candidate's score
// is the same float expression whatever the strategy: its parts are added in
// query-term order, title before body, however they were found.
//
// Any term: the cursors of the 2T lists (a term in one field) sit in a heap
// keyed by their current id, so the next candidate and the lists holding it
// cost O(log lists) per posting, not a scan of every list. Over many lists
// the automatic strategy goes by windows of ids instead (WindowScorer
// below): every candidate (k = 0) summed list by list in list order, or a
// top k with the same bounds as below.
//
// Top-k pruning (k > 0, automatic strategy): one list contributes less than
// 2.2 * its idf, because tf / (norm + tf) < 1 (norm >= 0.3). Lists are
// ordered by that bound; once the heap holds k hits with minimum score θ,
// the lists whose bounds sum below θ cannot lift a document to θ alone, so
// documents found only in them are never visited (MaxScore). A candidate
// from the other (essential) lists is first bounded by the per-block maxima
// of the blocks holding it (search/block_bounds.h); below θ, every document
// up to the end of those blocks is skipped (block-max). Otherwise the
// non-essential lists are looked up strongest first, and the candidate is
// dropped as soon as its parts so far plus the bounds of the lists left stay
// below θ. Every bound is compared with a margin above the float rounding
// of a sum of parts, so no document that could reach θ is dropped. A
// document whose bound equals θ is still scored, and every newly visited
// document has a higher id than the hits kept, so ties resolve exactly as in
// a full sort: the result is the same k hits, same scores, same order as
// scoring every candidate.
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

// Up to this many non-empty lists, an any-term top k walks the cursor heap
// with block-max skips; beyond it, windows (WindowScorer) cost less.
inline constexpr uint64_t kHeapListsMax = 16;

// Relative margin for comparing a bound with θ: the per-list bounds carry
// 1e-4 for the rounding of each part; a float sum of n parts may round up
// by about n ulps more.
inline double sum_slack(size_t lists) { return 1.0 + 1.2e-7 * static_cast<double>(lists + 4); }

// The any-term lists (2 per term: title, body) with their score bounds.
// `order` sorts lists by bound when pruning; `rank[l]` is list l's place in
// it; `prefix[j]` is the bound sum of order[0..j]. Block bounds (in double,
// with the same margin) cover a list's first `covered` entries; past them,
// and for lists without block bounds, the list's own bound holds.
struct ListBounds {
  std::vector<uint32_t> order;
  std::vector<uint32_t> rank;
  std::vector<double> ub;
  std::vector<double> prefix;
  std::vector<std::vector<double>> block_ub;
  std::vector<size_t> covered;
  bool any_blocks = false;

  ListBounds(const std::vector<Bm25Term>& terms, const std::vector<SpanCursor>& cur, float avgdl,
             bool prune) {
    const size_t l_count = cur.size();
    order.resize(l_count);
    rank.resize(l_count);
    ub.resize(l_count);
    for (size_t j = 0; j < l_count; ++j) {
      order[j] = static_cast<uint32_t>(j);
      const Bm25Term& t = terms[j / 2];
      const float w = j % 2 ? t.body_w : t.title_w;
      ub[j] = (cur[j].n ? 2.2 * static_cast<double>(w) : 0.0) * (1.0 + 1e-4) + 1e-30;
    }
    if (prune) {
      std::stable_sort(order.begin(), order.end(),
                       [&](uint32_t a, uint32_t b) { return ub[a] < ub[b]; });
    }
    prefix.resize(l_count);
    double acc = 0;
    for (size_t j = 0; j < l_count; ++j) {
      rank[order[j]] = static_cast<uint32_t>(j);
      prefix[j] = acc += ub[order[j]];
    }
    block_ub.resize(l_count);
    covered.assign(l_count, 0);
    if (prune) add_blocks(terms, cur, avgdl);
  }

  void add_blocks(const std::vector<Bm25Term>& terms, const std::vector<SpanCursor>& cur,
                  float avgdl) {
    for (size_t j = 0; j < cur.size(); ++j) {
      const Bm25Term& t = terms[j / 2];
      const BlockBounds* b = j % 2 ? t.body_blocks : t.title_blocks;
      if (!b || !cur[j].n) continue;
      const double w = j % 2 ? t.body_w : t.title_w;
      const double scale = 2.2 * w * std::max(1.0, avgdl / b->avgdl) * (1.0 + 1e-4);
      block_ub[j].resize(b->max_f.size());
      for (size_t k = 0; k < b->max_f.size(); ++k) block_ub[j][k] = b->max_f[k] * scale + 1e-30;
      covered[j] = std::min(b->covered, cur[j].n);
      any_blocks = true;
    }
  }
  // The bound of list l's current block.
  double block_bound(const SpanCursor& c, size_t l) const {
    return c.pos < covered[l] ? block_ub[l][c.pos >> kBoundBlockShift] : ub[l];
  }
  // The last id of list l's current block.
  static uint64_t block_last_id(const SpanCursor& c, size_t covered_l) {
    if (c.pos >= covered_l) return c.ids[c.n - 1];
    const size_t end = std::min(((c.pos >> kBoundBlockShift) + 1) << kBoundBlockShift, covered_l);
    return c.ids[end - 1];
  }
};

// Min-heap of (current id, list) over list cursors: the next candidate is
// the top. Entries of lists that stopped being essential are dropped when
// they reach the top. Over few lists (`scan`), a scan of the cursors
// themselves costs less: nothing is pushed and the cursors are the truth.
class CursorHeap {
 public:
  CursorHeap(const std::vector<SpanCursor>& cur, bool scan) : cur_(cur), scan_(scan) {}
  void push(uint64_t id, uint32_t list) {
    if (scan_ || id >= kEnd) return;
    q_.push_back(Entry{id, list});
    std::push_heap(q_.begin(), q_.end(), Later());
  }
  // The smallest current id of the lists ranked `first` or above, past
  // those taken at the last candidate.
  uint64_t top(const std::vector<uint32_t>& rank, size_t first) {
    if (scan_) {
      uint64_t m = kEnd;
      for (size_t l = 0; l < cur_.size(); ++l) {
        const uint64_t id = cur_[l].current();
        if (rank[l] >= first && static_cast<int64_t>(id) > taken_) m = std::min(m, id);
      }
      return m;
    }
    while (!q_.empty() && rank[q_.front().list] < first) pop();
    return q_.empty() ? kEnd : q_.front().id;
  }
  // Appends the essential lists whose current id is d to `at`, removing them
  // until they are pushed again.
  void take(uint64_t d, const std::vector<uint32_t>& rank, size_t first,
            std::vector<uint32_t>* at) {
    if (scan_) {
      for (size_t l = 0; l < cur_.size(); ++l) {
        if (rank[l] >= first && cur_[l].current() == d) at->push_back(static_cast<uint32_t>(l));
      }
      taken_ = static_cast<int64_t>(d);
      return;
    }
    while (!q_.empty() && q_.front().id == d) {
      const uint32_t l = q_.front().list;
      pop();
      if (rank[l] >= first) at->push_back(l);
    }
  }

 private:
  struct Entry {
    uint64_t id;
    uint32_t list;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return a.id > b.id; }
  };
  void pop() {
    std::pop_heap(q_.begin(), q_.end(), Later());
    q_.pop_back();
  }
  const std::vector<SpanCursor>& cur_;
  const bool scan_;
  // Scan mode: the last candidate taken; its lists count as absent until
  // they move on.
  int64_t taken_ = -1;
  std::vector<Entry> q_;
};

// Any term, top k, many lists: the essential lists are walked a window of
// kWindow ids at a time, each adding its parts to the window's accumulators
// (term-at-a-time within the window: no per-posting heap step). The
// window's documents whose accumulated parts plus the non-essential bounds
// reach θ are then filtered by the non-essential lists, one list at a time,
// strongest first; those that can still enter the top k get their exact
// score: every part again, added in list order, as in every other strategy.
class WindowScorer {
 public:
  static constexpr uint32_t kWindow = 4096;

  WindowScorer(const Bm25Request& r, std::vector<SpanCursor>& cur, const ListBounds& lb,
               double slack)
      : r_(r),
        cur_(cur),
        look_(cur),
        exact_(cur),
        lb_(lb),
        slack_(slack),
        acc_(kWindow),
        sum_(kWindow),
        norm_(kWindow),
        seen_(kWindow / 64, 0) {}

  template <class LenFn, class AdmitFn>
  void run(LenFn& doc_len, AdmitFn& admissible, TopK& heap) {
    const size_t l_count = cur_.size();
    size_t first = 0;
    for (;;) {
      if (heap.full()) {
        while (first < l_count && lb_.prefix[first] * slack_ < heap.threshold()) ++first;
        if (first == l_count) return;
      }
      uint64_t lo = kEnd;
      for (size_t j = first; j < l_count; ++j) lo = std::min(lo, cur_[lb_.order[j]].current());
      if (lo == kEnd) return;
      accumulate(first, lo, doc_len);
      candidates(first, lo, admissible, heap);
    }
  }

  // Every candidate (k = 0, lists in their own order, no pruning) with its
  // score, in ascending id order: each window adds the parts of every list
  // in list order, so the float sums are the exact scores.
  template <class LenFn, class AdmitFn>
  void run_all(LenFn& doc_len, AdmitFn& admissible, std::vector<ScoredHit>* out) {
    for (;;) {
      uint64_t lo = kEnd;
      for (const SpanCursor& c : cur_) lo = std::min(lo, c.current());
      if (lo == kEnd) return;
      accumulate(0, lo, doc_len);
      for (size_t w = 0; w < seen_.size(); ++w) {
        for (uint64_t bits = seen_[w]; bits; bits &= bits - 1) {
          const uint32_t off = static_cast<uint32_t>(w * 64 + __builtin_ctzll(bits));
          const DocId d = static_cast<DocId>(lo + off);
          if (admissible(d)) out->push_back(ScoredHit{d, sum_[off]});
        }
        seen_[w] = 0;
      }
    }
  }

 private:
  float weight(size_t l) const {
    const Bm25Term& t = (*r_.terms)[l / 2];
    return l % 2 ? t.body_w : t.title_w;
  }
  float part_at(const SpanCursor& c, size_t l, float norm) const {
    const uint16_t tf = c.tfs[c.pos];
    return tf ? bm25_part(tf, norm, weight(l)) : 0.0f;
  }

  // Adds the essential lists' parts of the documents in [lo, lo + kWindow).
  template <class LenFn>
  void accumulate(size_t first, uint64_t lo, LenFn& doc_len) {
    const uint64_t hi = lo + kWindow;
    for (size_t j = first; j < cur_.size(); ++j) {
      const size_t l = lb_.order[j];
      SpanCursor& c = cur_[l];
      for (; c.pos < c.n && c.ids[c.pos] < hi; ++c.pos) {
        const DocId d = c.ids[c.pos];
        const uint32_t off = static_cast<uint32_t>(d - lo);
        uint64_t& bits = seen_[off >> 6];
        const uint64_t bit = uint64_t{1} << (off & 63);
        if (!(bits & bit)) {
          bits |= bit;
          acc_[off] = 0.0;
          sum_[off] = 0.0f;
          norm_[off] = bm25_norm(doc_len(d), r_.avgdl);
        }
        if (!c.tfs[c.pos]) continue;
        const float p = bm25_part(c.tfs[c.pos], norm_[off], weight(l));
        acc_[off] += p;
        sum_[off] += p;
      }
    }
  }

  // The window's documents that can reach θ, in id order: first by their
  // essential parts and the non-essential bounds, then one non-essential
  // list at a time, strongest first, each adding its parts and dropping the
  // documents that the lists left cannot lift to θ. θ only grows, so the
  // window's starting θ is a safe bar. Clears the window.
  template <class AdmitFn>
  void candidates(size_t first, uint64_t lo, AdmitFn& admissible, TopK& heap) {
    const bool bounded = heap.full();
    const float theta = bounded ? heap.threshold() : 0.0f;
    const std::vector<double>& prefix = bounded ? window_prefix(first, lo) : lb_.prefix;
    const double rest = first ? prefix[first - 1] : 0.0;
    cand_.clear();
    for (size_t w = 0; w < seen_.size(); ++w) {
      for (uint64_t bits = seen_[w]; bits; bits &= bits - 1) {
        const uint32_t off = static_cast<uint32_t>(w * 64 + __builtin_ctzll(bits));
        if (bounded && (acc_[off] + rest) * slack_ < theta) continue;
        if (admissible(static_cast<DocId>(lo + off))) cand_.push_back(off);
      }
      seen_[w] = 0;
    }
    for (size_t j = first; j-- > 0 && !cand_.empty();) {
      // A list without an entry in the window adds nothing; the next list
      // with entries (or the final test) applies the smaller bound.
      if (bounded && prefix[j] == (j ? prefix[j - 1] : 0.0)) continue;
      const size_t l = lb_.order[j];
      SpanCursor& c = look_[l];
      // (acc + prefix[j]) * slack < theta, with the constant parts folded.
      const double need = bounded ? theta / slack_ - prefix[j] : -1.0;
      size_t kept = 0;
      for (const uint32_t off : cand_) {
        if (bounded && acc_[off] < need && (acc_[off] + prefix[j]) * slack_ < theta) continue;
        if (c.seek(static_cast<DocId>(lo + off))) acc_[off] += part_at(c, l, norm_[off]);
        cand_[kept++] = off;
      }
      cand_.resize(kept);
    }
    // acc_ now holds every part; the exact score only for those that can
    // still enter the top k.
    for (const uint32_t off : cand_) {
      if (heap.full() && acc_[off] * slack_ < heap.threshold()) continue;
      heap.offer(
          ScoredHit{static_cast<DocId>(lo + off), exact(static_cast<DocId>(lo + off), norm_[off])});
    }
  }

  // Bound sums of the non-essential lists (ranks below `first`) over the
  // window [lo, lo + kWindow) alone: a list without an entry there adds 0,
  // one with entries the largest block bound among them (its own bound
  // past its block bounds). Positions the lookup cursors at lo.
  const std::vector<double>& window_prefix(size_t first, uint64_t lo) {
    const uint64_t hi = lo + kWindow;
    window_prefix_.resize(first);
    double acc = 0;
    for (size_t j = 0; j < first; ++j) {
      const size_t l = lb_.order[j];
      SpanCursor& c = look_[l];
      c.seek_to(lo);
      double bound = 0;
      if (c.current() < hi) {
        SpanCursor end = c;
        end.seek_to(hi);
        const size_t covered = lb_.covered[l];
        if (end.pos > covered) {
          bound = lb_.ub[l];
        } else {
          const std::vector<double>& blocks = lb_.block_ub[l];
          for (size_t b = c.pos >> kBoundBlockShift; b <= (end.pos - 1) >> kBoundBlockShift; ++b) {
            bound = std::max(bound, blocks[b]);
          }
        }
      }
      window_prefix_[j] = acc += bound;
    }
    return window_prefix_;
  }

  // Every part of d, added in list order (ascending d across calls).
  float exact(DocId d, float norm) {
    parts_.clear();
    for (size_t l = 0; l < exact_.size(); ++l) {
      if (!exact_[l].seek(d)) continue;
      const float p = part_at(exact_[l], l, norm);
      if (p != 0.0f) parts_.emplace_back(static_cast<uint32_t>(l), p);
    }
    float s = 0.0f;
    for (const auto& [l, p] : parts_) s += p;
    return s;
  }

  const Bm25Request& r_;
  std::vector<SpanCursor>& cur_;   // essential lists: at the next window
  std::vector<SpanCursor> look_;   // non-essential lookups, per window
  std::vector<SpanCursor> exact_;  // exact scores, at or before the document
  const ListBounds& lb_;
  const double slack_;
  std::vector<double> acc_;  // parts of the lists walked, for bounds
  std::vector<float> sum_;   // the same in list order, when that is every list
  std::vector<float> norm_;
  std::vector<uint64_t> seen_;
  std::vector<std::pair<uint32_t, float>> parts_;
  std::vector<uint32_t> cand_;
  std::vector<double> window_prefix_;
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
  uint64_t lists_nonempty = 0;
  for (const Bm25Term& t : terms) {
    postings_total += t.title.size + t.body.size;
    lists_nonempty += (t.title.size != 0) + (t.body.size != 0);
  }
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

  // 1. A small restriction set drives: walk its ids, test the terms. Each
  //    id costs a lookup in every list, so many lists need a smaller set.
  const bool restrict_drives =
      r.restrict != nullptr &&
      (r.strategy == Bm25Strategy::kRandomAccess ||
       (r.strategy == Bm25Strategy::kAuto &&
        8 * r.restrict->cardinality() * std::max<uint64_t>(1, lists_nonempty / 8) <
            postings_total));
  if (restrict_drives) {
    for (DocId d : *r.restrict) {
      if (!matches_terms(d)) continue;
      emit(d, score_of(d));
    }
    return finish();
  }

  // Every path asks about ascending ids (as `admit` requires).
  auto admissible = [&](DocId d) {
    if (r.restrict) return r.restrict->contains(d);
    if (r.dead && r.dead->contains(d)) return false;
    return !r.admit || r.admit->contains(d);
  };

  // 2. The posting cursors drive.
  const bool prune = top_k && r.strategy == Bm25Strategy::kAuto;
  const double slack = sum_slack(2 * t_count);

  if (!r.match_any) {
    // The term with the fewest postings leads; the others are tested, the
    // rarest first, so that a document missing one is dropped soonest.
    std::vector<size_t> by_size(t_count);
    for (size_t i = 0; i < t_count; ++i) by_size[i] = i;
    std::stable_sort(by_size.begin(), by_size.end(), [&](size_t a, size_t b) {
      return terms[a].title.size + terms[a].body.size < terms[b].title.size + terms[b].body.size;
    });
    const size_t lead = by_size[0];
    double ub_all = 0;
    for (const Bm25Term& t : terms) {
      if (t.title.size) ub_all += 2.2 * static_cast<double>(t.title_w) * (1.0 + 1e-4);
      if (t.body.size) ub_all += 2.2 * static_cast<double>(t.body_w) * (1.0 + 1e-4);
    }
    // The lead term's own cursors enumerate; separate copies score.
    SpanCursor lt = cur[2 * lead], lb = cur[2 * lead + 1];
    for (;;) {
      const uint64_t next = std::min(lt.current(), lb.current());
      if (next == kEnd) break;
      const DocId d = static_cast<DocId>(next);
      if (lt.current() == d) ++lt.pos;
      if (lb.current() == d) ++lb.pos;
      if (prune && heap.full() && ub_all * slack < heap.threshold()) break;
      if (!admissible(d)) continue;
      bool all = true;
      for (size_t j = 1; j < t_count && all; ++j) all = term_has(by_size[j], d);
      if (!all) continue;
      emit(d, score_of(d));
    }
    return finish();
  }

  // Any term: see the header comment. Lists ranked below `first_essential`
  // (bounds summing below θ) never start a candidate. A common term that is
  // rare in titles thus keeps only its title list essential.
  const size_t l_count = 2 * t_count;
  const ListBounds lb(terms, cur, r.avgdl, prune);
  if (r.strategy == Bm25Strategy::kAuto && lists_nonempty > kHeapListsMax) {
    WindowScorer scorer(r, cur, lb, slack);
    if (top_k) {
      scorer.run(doc_len, admissible, heap);
    } else {
      scorer.run_all(doc_len, admissible, &out);
    }
    return finish();
  }
  CursorHeap q(cur, lists_nonempty <= 8);
  for (size_t l = 0; l < l_count; ++l) q.push(cur[l].current(), static_cast<uint32_t>(l));
  std::vector<uint32_t> at;  // the essential lists holding the candidate
  std::vector<std::pair<uint32_t, float>> parts;
  size_t first_essential = 0;
  for (;;) {
    const bool bounded = prune && heap.full();
    const float theta = bounded ? heap.threshold() : 0.0f;
    if (bounded) {
      while (first_essential < l_count && lb.prefix[first_essential] * slack < theta) {
        ++first_essential;
      }
      if (first_essential == l_count) break;
    }
    const uint64_t next = q.top(lb.rank, first_essential);
    if (next == kEnd) break;
    const DocId d = static_cast<DocId>(next);
    at.clear();
    q.take(d, lb.rank, first_essential, &at);
    const double rest = first_essential ? lb.prefix[first_essential - 1] : 0.0;
    if (bounded && lb.any_blocks) {
      // Bound of d from the current blocks of the lists holding it, plus the
      // non-essential lists. Below θ, every document before `target` is
      // bounded the same way (it lies only in those lists among the
      // essential ones, within the same blocks), so all of them are skipped.
      double bound = rest;
      uint64_t target = q.top(lb.rank, first_essential);
      for (uint32_t l : at) {
        bound += lb.block_bound(cur[l], l);
        target = std::min(target, ListBounds::block_last_id(cur[l], lb.covered[l]) + 1);
      }
      if (bound * slack < theta) {
        for (uint32_t l : at) {
          cur[l].seek_to(target);
          q.push(cur[l].current(), l);
        }
        continue;
      }
    }
    if (admissible(d)) {
      if (random_access) {
        emit(d, score_of(d));
      } else {
        // Parts from the lists at d, then from the non-essential lists,
        // strongest first, while d can still reach θ; summed in list order.
        const float norm = bm25_norm(doc_len(d), r.avgdl);
        double sum = 0;
        auto add = [&](uint32_t l) {
          const uint16_t tf = cur[l].tfs[cur[l].pos];
          if (!tf) return;
          const Bm25Term& t = terms[l / 2];
          const float p = bm25_part(tf, norm, l % 2 ? t.body_w : t.title_w);
          parts.emplace_back(l, p);
          sum += p;
        };
        parts.clear();
        for (uint32_t l : at) add(l);
        bool reachable = true;
        for (size_t j = first_essential; j-- > 0;) {
          if ((sum + lb.prefix[j]) * slack < theta) {
            reachable = false;
            break;
          }
          if (cur[lb.order[j]].seek(d)) add(lb.order[j]);
        }
        if (reachable) {
          std::sort(parts.begin(), parts.end());
          float s = 0.0f;
          for (const auto& [l, p] : parts) s += p;
          emit(d, s);
        }
      }
    }
    for (uint32_t l : at) {
      ++cur[l].pos;
      q.push(cur[l].current(), l);
    }
  }
  return finish();
}

}  // namespace tarnwick
