// The boolean query search (search_query): the query language's tree is
// evaluated to a match set, phrases are verified by reading documents, the
// filter restricts the set, and the set is ranked by BM25 with the weights of
// the query's positive leaves (the shared kernel, search/bm25_kernel.h).
//
// Where the data comes from:
//   - the view path (the pinned view carries term frequencies and lengths):
//     base and delta are evaluated separately from their own postings and
//     live sets, united, and the ids deleted since the fold removed; scoring
//     reads the view's merged postings;
//   - the writer path (otherwise): evaluation and scoring on the writer's
//     index under its read lock, then only documents live in the pinned view
//     are kept.
// Posting lists keep deleted ids, so every evaluation ends intersected with
// the live set of what it read.
//
// Threads: the evaluation and scoring of the view path need no lock; phrase
// verification and row assembly read the writer's document files under the
// core's read lock, taken for those sections only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/locked_core.h"
#include "mvcc/snapshot.h"
#include "query/filter.h"
#include "query/query_parser.h"
#include "search/collection_stats.h"
#include "search/bm25_search.h"
#include "search/result_order.h"
#include "search/result_rows.h"
#include "sys/status.h"

namespace tarnwick {

struct QuerySearchArgs {
  std::string query;
  std::optional<Filter> filter;
  uint64_t limit = 10;
  float title_boost = 1.0f;
  float body_boost = 1.0f;
  std::optional<std::string> default_operator;
  bool return_content = false;
  bool highlight = false;
  uint64_t highlight_window = 30;
  std::optional<uint64_t> page;
  std::optional<uint64_t> page_size;
  std::optional<uint64_t> budget;  // max_result_bytes
  // Collection statistics to score with instead of the index's own; null:
  // the index's (search/collection_stats.h).
  std::shared_ptr<const CollectionStats> stats;
  // > 0: every term also matches the vocabulary terms within this edit
  // distance, each scored as a term of its own.
  uint64_t fuzzy_dist = 0;
  // A tree built by the caller (search_bm25 with fuzzy_dist) instead of
  // `query` parsed; `query` is then unused.
  std::optional<BoolQuery> tree;
  // Every match (any order, with its score) goes here instead of rows;
  // limit and page are ignored (totals and facets).
  std::vector<ScoredHit>* all_hits = nullptr;
  // Rows ordered by a numeric metadata field instead of by score.
  std::optional<NumericOrder> sort;
};

// search_bm25 with fuzzy_dist > 0 (the caller's arguments, `filter` moved
// out): the query search of the tree that requires each distinct query term
// (or any one of them with match_any), each expanded to its vocabulary
// terms within fuzzy_dist, and each quoted phrase verbatim; scored by BM25.
// Otherwise the BM25 search itself.
Result<std::vector<ResultRow>> do_search_bm25_or_fuzzy(LockedCore& core,
                                                       const std::shared_ptr<const Snapshot>& view,
                                                       Bm25SearchArgs& args);

// The whole search over `view` (pinned by the caller); `core` is read under
// its read lock for phrase checks, the writer path and the rows.
Result<std::vector<ResultRow>> do_search_query(LockedCore& core,
                                               const std::shared_ptr<const Snapshot>& view,
                                               const QuerySearchArgs& args);

// The score leaves of `query` with equal (field, term) pairs merged, their
// weights summed, in order of first occurrence.
std::vector<ScoreLeaf> merged_score_leaves(const BoolQuery& query);

}  // namespace tarnwick
