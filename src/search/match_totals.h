// Totals and facet counts of a query over a pinned view, without building
// rows: the handle's count_matches and facets run them over the published
// view, a read transaction over its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/bitmap.h"
#include "index/locked_core.h"
#include "mvcc/snapshot.h"
#include "query/filter.h"
#include "search/bm25_search.h"
#include "search/result_order.h"
#include "sys/status.h"

namespace tarnwick {

// What a total or a facet count runs over: every match of one of the three
// searches (with the same matching as the search of that kind), or every
// document the filter alone selects (kFilter, `query` unused).
enum class MatchKind { kFilter, kPlain, kBm25, kQuery };
struct MatchQuery {
  MatchKind kind = MatchKind::kFilter;
  std::string query;
  uint64_t fuzzy_dist = 0;                      // kPlain
  bool match_any = false;                       // kPlain, kBm25
  std::optional<std::string> default_operator;  // kQuery
};

// The matches of a BM25 search (`query`, every term or any term, under
// `filter` when given) in `view`, found from the postings without scoring:
// the same set the scored search returns. nullopt where only the scored path
// decides it (quoted phrases, views without term frequencies, no terms).
std::optional<Bitmap> bm25_match_set(LockedCore& core, const std::shared_ptr<const Snapshot>& view,
                                     std::string_view query, bool match_any, const Filter* filter);

// The rows of search_bm25 with `args.sort`, from bm25_match_set: every
// match is ranked by its key alone, and only the page's documents are
// scored. The rows, their order and their scores are those of the scored
// search. nullopt where bm25_match_set is, or for fuzzy terms or no sort.
std::optional<Result<std::vector<ResultRow>>> bm25_sorted_rows(
    LockedCore& core, const std::shared_ptr<const Snapshot>& view, const Bm25SearchArgs& args);

// The ids (ascending, each once) of every match of `query` under `filter`
// in `view`, which the caller keeps pinned while it uses them (a vacuum
// renumbers). `core` is read as the searches read it (under its read lock,
// for phrase checks and the writer path).
Result<std::vector<DocId>> matched_ids(LockedCore& core,
                                       const std::shared_ptr<const Snapshot>& view,
                                       const MatchQuery& query, std::optional<Filter> filter);

// The number of those matches.
Result<uint64_t> match_total(LockedCore& core, const std::shared_ptr<const Snapshot>& view,
                             const MatchQuery& query, std::optional<Filter> filter);

// facet_counts (search/result_order.h) of `field` over those matches.
Result<std::vector<FacetCount>> match_facets(LockedCore& core,
                                             const std::shared_ptr<const Snapshot>& view,
                                             const MatchQuery& query, std::optional<Filter> filter,
                                             std::string_view field, size_t top_n);

}  // namespace tarnwick
