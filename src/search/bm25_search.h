// The BM25 search: query terms, candidates, scoring over a pinned view (the
// fast path) or over the writer's index (when the view lacks term
// frequencies or lengths), quoted phrases, the page and the rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/locked_core.h"
#include "mvcc/snapshot.h"
#include "query/filter.h"
#include "search/collection_stats.h"
#include "search/result_order.h"
#include "search/result_rows.h"
#include "search/scoring.h"
#include "sys/status.h"

namespace tarnwick {

struct Bm25SearchArgs {
  std::string query;
  std::optional<Filter> filter;
  uint64_t limit = 10;
  std::optional<uint64_t> page;
  std::optional<uint64_t> page_size;
  bool match_any = false;
  // > 0: terms also match vocabulary terms within this edit distance
  // (do_search_bm25_or_fuzzy, search/query_search.h).
  uint64_t fuzzy_dist = 0;
  bool return_content = false;
  bool highlight = false;
  uint64_t highlight_window = 30;
  std::optional<uint64_t> budget;  // max_result_bytes
  // Collection statistics to score with instead of the view's own (a store
  // that is one part of a larger collection); null: the view's.
  std::shared_ptr<const CollectionStats> stats;
  // Every match (any order, with its score) goes here instead of rows;
  // limit and page are ignored (totals and facets).
  std::vector<ScoredHit>* all_hits = nullptr;
  // Rows ordered by a numeric metadata field instead of by score.
  std::optional<NumericOrder> sort;
};

// The distinct tokens of `query` in order of first occurrence.
std::vector<std::string> distinct_query_terms(std::string_view query,
                                              const Analyzer& analyzer = Analyzer::standard());

// The whole search. `view` is pinned by the caller (for this call or by a
// read transaction) and answers the fast path without locks; `core` is read
// under its read lock for the writer path, phrase checks and rows, in
// separate sections between which writers may run. Rows only ever come from
// documents live in `view`.
Result<std::vector<ResultRow>> do_search_bm25(LockedCore& core,
                                              const std::shared_ptr<const Snapshot>& view,
                                              const Bm25SearchArgs& args);

// The scored hits of the fast path over `view`: every candidate in ascending
// id order when k is 0, else the k best, best first. Exposed for tests.
std::vector<ScoredHit> search_bm25_fast(const std::shared_ptr<const Snapshot>& view,
                                        LockedCore* core, std::string_view query,
                                        const Filter* filter, size_t k, bool match_any,
                                        Bm25Strategy strategy);

}  // namespace tarnwick
