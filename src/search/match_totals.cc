#include "search/match_totals.h"

#include <algorithm>
#include <utility>

#include "search/bm25_search.h"
#include "search/index_access.h"
#include "search/plain_search.h"
#include "search/query_search.h"

namespace tarnwick {
namespace {

// Every scored match of one of the three searches, in any order.
Result<std::vector<ScoredHit>> all_hits(LockedCore& core,
                                        const std::shared_ptr<const Snapshot>& view,
                                        const MatchQuery& query, std::optional<Filter> filter) {
  std::vector<ScoredHit> hits;
  switch (query.kind) {
    case MatchKind::kFilter:
      break;
    case MatchKind::kPlain: {
      PlainSearchArgs args;
      args.query = query.query;
      args.filter = std::move(filter);
      args.fuzzy_dist = query.fuzzy_dist;
      args.match_any = query.match_any;
      args.all_hits = &hits;
      TW_RETURN_IF_ERROR(do_search(core, view, args).status());
      break;
    }
    case MatchKind::kBm25: {
      Bm25SearchArgs args;
      args.query = query.query;
      args.filter = std::move(filter);
      args.match_any = query.match_any;
      args.fuzzy_dist = query.fuzzy_dist;
      args.all_hits = &hits;
      TW_RETURN_IF_ERROR(do_search_bm25_or_fuzzy(core, view, args).status());
      break;
    }
    case MatchKind::kQuery: {
      QuerySearchArgs args;
      args.query = query.query;
      args.filter = std::move(filter);
      args.default_operator = query.default_operator;
      args.fuzzy_dist = query.fuzzy_dist;
      args.all_hits = &hits;
      TW_RETURN_IF_ERROR(do_search_query(core, view, args).status());
      break;
    }
  }
  return hits;
}

}  // namespace

Result<std::vector<DocId>> matched_ids(LockedCore& core,
                                       const std::shared_ptr<const Snapshot>& view,
                                       const MatchQuery& query, std::optional<Filter> filter) {
  std::vector<DocId> ids;
  if (query.kind == MatchKind::kFilter) {
    const Bitmap live = view->live_set();
    const Bitmap matched = filter ? ViewAccess(view, &core).evaluate_filter(*filter, &live) : live;
    ids.resize(matched.cardinality());
    matched.toUint32Array(ids.data());
    return ids;
  }
  TW_ASSIGN_OR_RETURN(std::vector<ScoredHit> hits, all_hits(core, view, query, std::move(filter)));
  ids.reserve(hits.size());
  for (const ScoredHit& h : hits) ids.push_back(h.id);
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<uint64_t> match_total(LockedCore& core, const std::shared_ptr<const Snapshot>& view,
                             const MatchQuery& query, std::optional<Filter> filter) {
  if (query.kind == MatchKind::kFilter) {
    const Bitmap live = view->live_set();
    if (!filter) return live.cardinality();
    return ViewAccess(view, &core).evaluate_filter(*filter, &live).cardinality();
  }
  TW_ASSIGN_OR_RETURN(std::vector<DocId> ids, matched_ids(core, view, query, std::move(filter)));
  return ids.size();
}

Result<std::vector<FacetCount>> match_facets(LockedCore& core,
                                             const std::shared_ptr<const Snapshot>& view,
                                             const MatchQuery& query, std::optional<Filter> filter,
                                             std::string_view field, size_t top_n) {
  TW_ASSIGN_OR_RETURN(std::vector<DocId> ids, matched_ids(core, view, query, std::move(filter)));
  return facet_counts(*view, ids, field, top_n);
}

}  // namespace tarnwick
