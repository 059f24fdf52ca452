#include "search/bm25_search.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "index/result_weight.h"
#include "search/bm25_kernel.h"
#include "search/bm25_terms.h"
#include "search/index_access.h"
#include "search/phrases.h"
#include "search/read_counts.h"
#include "sys/env_config.h"
#include "text/tokenizer.h"

namespace tarnwick {
namespace {

// Test hook: forces one scoring strategy ("random", "merge", "exhaustive");
// results must not depend on it.
Bm25Strategy TEST_forced_strategy() {
  const std::optional<std::string> v = env_raw("TARNWICK_TEST_BM25_STRATEGY");
  if (!v) return Bm25Strategy::kAuto;
  if (*v == "random") return Bm25Strategy::kRandomAccess;
  if (*v == "merge") return Bm25Strategy::kMerge;
  if (*v == "exhaustive") return Bm25Strategy::kExhaustive;
  return Bm25Strategy::kAuto;
}

// The candidate set as a bitmap: the terms' document sets combined, within
// the live set.
Bitmap candidate_bitmap(const std::vector<Bm25Term>& terms, bool match_any, const Bitmap& live) {
  Bitmap out;
  for (size_t i = 0; i < terms.size(); ++i) {
    Bitmap docs;
    docs.addMany(terms[i].title.size, terms[i].title.ids);
    docs.addMany(terms[i].body.size, terms[i].body.ids);
    if (i == 0) {
      out = std::move(docs);
    } else if (match_any) {
      out |= docs;
    } else {
      out &= docs;
    }
  }
  out &= live;
  return out;
}

// Empty query with a filter: the matches, newest first, score 0.
std::vector<ScoredHit> newest_first(const Bitmap& ids, size_t cap) {
  std::vector<ScoredHit> hits;
  const uint64_t n = ids.cardinality();
  hits.reserve(std::min<uint64_t>(n, cap));
  // The last min(n, cap) ids, read forward from the first of them.
  auto it = ids.begin();
  if (n > cap) {
    uint32_t first = 0;
    ids.select(static_cast<uint32_t>(n - cap), &first);
    it.equalorlarger(first);
  }
  for (; it != ids.end(); ++it) hits.push_back(ScoredHit{*it, 0.0f});
  std::reverse(hits.begin(), hits.end());
  return hits;
}

// Restriction of the candidates: the filter's matches among them, and
// (writer path) only documents also live in the pinned view. nullopt: none.
template <IndexAccess A>
std::optional<Bitmap> restriction(const A& a, const std::vector<Bm25Term>& terms, bool match_any,
                                  const Filter* filter, const Bitmap* visible) {
  if (filter) {
    Bitmap cands = candidate_bitmap(terms, match_any, a.live_set());
    if (visible) cands &= *visible;
    return a.evaluate_filter(*filter, &cands);
  }
  if (visible) return a.live_set() & *visible;
  return std::nullopt;
}

template <IndexAccess A>
std::vector<ScoredHit> bm25_over(const A& a, const std::vector<std::string>& words,
                                 const Filter* filter, const Bitmap* visible, size_t k,
                                 bool match_any, Bm25Strategy strategy,
                                 const CollectionStats* stats) {
  if (words.empty()) {
    if (!filter) return {};
    Bitmap matches = a.evaluate_filter(*filter, visible);
    return newest_first(matches, k == 0 ? SIZE_MAX : k);
  }
  PreparedTerms<A> prepared(a, words, stats);
  std::optional<Bitmap> restrict = restriction(a, prepared.terms, match_any, filter, visible);
  if (restrict&& restrict->isEmpty()) return {};
  Bm25Request req;
  req.terms = &prepared.terms;
  req.match_any = match_any;
  req.restrict = restrict ? &* restrict : nullptr;
  req.dead = a.has_deletions() ? &a.dead_set() : nullptr;
  req.avgdl = prepared.avgdl;
  req.k = k;
  req.strategy = strategy;
  return bm25_score(req, [&a](DocId d) { return a.doc_len(d); });
}

// Without term frequencies: count them by reading each candidate's title and
// content. Caller holds the core's read lock.
Result<std::vector<ScoredHit>> bm25_by_reading(const CoreAccess& a,
                                               const std::vector<std::string>& words,
                                               const Filter* filter, const Bitmap* visible,
                                               bool match_any, std::optional<uint64_t> budget,
                                               const CollectionStats* stats) {
  // The candidates, found from the postings alone (weights are irrelevant).
  std::vector<ScoredHit> cands =
      bm25_over(a, words, filter, visible, 0, match_any, Bm25Strategy::kExhaustive, stats);
  if (words.empty()) return cands;
  PreparedTerms<CoreAccess> prepared(a, words, stats);
  SlotsByTerm slots;
  for (size_t i = 0; i < words.size(); ++i) slots[words[i]].push_back(i);
  std::vector<DocId> docs;
  docs.reserve(cands.size());
  for (const ScoredHit& h : cands) docs.push_back(h.id);
  TW_ASSIGN_OR_RETURN(ReadCounts read, read_term_counts(*a.core().analyzer, a.core().files, docs,
                                                        slots, words.size(), budget));
  const uint64_t n = a.live_count();
  const float avgdl = stats != nullptr           ? prepared.avgdl
                      : a.has_lengths() && n > 0 ? bm25_avgdl(a.total_len(), n)
                                                 : bm25_avgdl(read.length_sum, cands.size());
  for (size_t c = 0; c < cands.size(); ++c) {
    const float norm = bm25_norm(read.lengths[c], avgdl);
    float s = 0.0f;
    for (size_t i = 0; i < words.size(); ++i) {
      const uint16_t tf_t = read.title_tf(c, i), tf_b = read.body_tf(c, i);
      if (tf_t) s += bm25_part(tf_t, norm, prepared.terms[i].title_w);
      if (tf_b) s += bm25_part(tf_b, norm, prepared.terms[i].body_w);
    }
    cands[c].score = s;
  }
  return cands;
}

}  // namespace

std::vector<std::string> distinct_query_terms(std::string_view query, const Analyzer& analyzer) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string> seen;
  for (std::string& tok : analyzer.terms(query)) {
    if (seen.insert(tok).second) out.push_back(std::move(tok));
  }
  return out;
}

std::vector<ScoredHit> search_bm25_fast(const std::shared_ptr<const Snapshot>& view,
                                        LockedCore* core, std::string_view query,
                                        const Filter* filter, size_t k, bool match_any,
                                        Bm25Strategy strategy) {
  const ViewAccess a(view, core);
  return bm25_over(a, distinct_query_terms(query, *core->analyzer), filter, nullptr, k, match_any,
                   strategy, nullptr);
}

Result<std::vector<ResultRow>> do_search_bm25(LockedCore& core,
                                              const std::shared_ptr<const Snapshot>& view,
                                              const Bm25SearchArgs& args) {
  // 1. The window.
  //    Totals, facets and a numeric order need every match.
  const SearchWindow window = search_window(args.limit, args.page, args.page_size);
  if (!args.all_hits && (window.empty || window.cap == 0)) return std::vector<ResultRow>();
  const bool every = args.all_hits != nullptr || args.sort.has_value();
  const size_t cap =
      every ? SIZE_MAX : static_cast<size_t>(std::min<uint64_t>(window.cap, SIZE_MAX));
  RowOptions rows;
  rows.return_content = args.return_content;
  rows.highlight = args.highlight;
  rows.highlight_window = args.highlight_window;
  const Analyzer& analyzer = *core.analyzer;
  rows.analyzer = &analyzer;
  if (args.highlight) rows.highlight_terms = analyzer.terms(args.query);

  const std::vector<std::vector<std::string>> phrases =
      extract_quoted_phrases(args.query, analyzer);
  // With phrases, the cut waits until they are checked, unless WAND is on.
  const size_t k = !every && (phrases.empty() || config::enable_wand()) ? cap : 0;
  const Bm25Strategy strategy = TEST_forced_strategy();
  const Filter* filter = args.filter ? &*args.filter : nullptr;
  const std::vector<std::string> words = distinct_query_terms(args.query, analyzer);

  // 2. Scoring: the fast path over the pinned view, else the writer's index.
  std::vector<ScoredHit> hits;
  const Base& base = *view->base;
  if (base.has_tf && base.has_lengths && !config::disable_tf_postings()) {
    const ViewAccess a(view, &core);
    hits = bm25_over(a, words, filter, nullptr, k, args.match_any, strategy, args.stats.get());
  } else {
    // Only documents the pinned view holds may come back: the writer may be
    // ahead of it. Restricting before the cut keeps `cap` hits when the view
    // has them.
    const Bitmap visible = view->live_set();
    ReaderMutexLock lock(core.mu);
    const CoreAccess a(*core.index);
    if (a.has_tf() && a.has_lengths() && !config::disable_tf_postings()) {
      hits = bm25_over(a, words, filter, &visible, k, args.match_any, strategy, args.stats.get());
    } else {
      TW_ASSIGN_OR_RETURN(hits, bm25_by_reading(a, words, filter, &visible, args.match_any,
                                                args.budget, args.stats.get()));
      if (k > 0) hits = top_k_into_sorted(std::move(hits), k);
    }
  }

  // 3. Quoted phrases.
  if (!phrases.empty()) {
    ReaderMutexLock lock(core.mu);
    TW_ASSIGN_OR_RETURN(hits, filter_by_quoted_phrases(core.index->files, std::move(hits), phrases,
                                                       args.budget, analyzer));
  }

  if (args.all_hits) {
    *args.all_hits = std::move(hits);
    return std::vector<ResultRow>();
  }
  if (args.sort) {
    return numeric_ordered_rows(core, *view, std::move(hits), *args.sort, window, rows,
                                args.budget);
  }

  // 4. Top-k, then the page.
  hits = page_of(top_k_into_sorted(std::move(hits), cap), window);

  // 5. Rows, read from the writer's files.
  ReaderMutexLock lock(core.mu);
  if (args.budget) return assemble_bounded_results(core.index->files, hits, rows, *args.budget);
  return assemble_results(core.index->files, hits, rows);
}

}  // namespace tarnwick
