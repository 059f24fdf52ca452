#include "search/match_totals.h"

#include <algorithm>
#include <utility>

#include "query/query_phrases.h"
#include "search/bm25_search.h"
#include "search/index_access.h"
#include "search/plain_search.h"
#include "search/query_search.h"
#include "sys/env_config.h"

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

std::optional<Bitmap> bm25_match_set(LockedCore& core, const std::shared_ptr<const Snapshot>& view,
                                     std::string_view query, bool match_any, const Filter* filter) {
  // The scored search reads the writer's index for views without term
  // frequencies, and quoted phrases narrow its matches after scoring.
  const Base& base = *view->base;
  if (!base.has_tf || !base.has_lengths || config::disable_tf_postings()) return std::nullopt;
  const Analyzer& analyzer = *core.analyzer;
  if (!extract_quoted_phrases(query, analyzer).empty()) return std::nullopt;
  const std::vector<std::string> words = distinct_query_terms(query, analyzer);
  if (words.empty()) return std::nullopt;
  // A term's documents are its title and body postings; the kernel admits
  // exactly the live ones among the union or intersection of those sets
  // (posting lists keep deleted ids, all below the view's id bound).
  const ViewAccess a(view, &core);
  Bitmap out;
  for (size_t i = 0; i < words.size(); ++i) {
    PostingScratch title_scratch, body_scratch;
    const PostingSpan title = a.postings(TextField::kTitle, words[i], &title_scratch);
    const PostingSpan body = a.postings(TextField::kBody, words[i], &body_scratch);
    Bitmap docs;
    docs.addMany(title.size, title.ids);
    docs.addMany(body.size, body.ids);
    if (i == 0) {
      out = std::move(docs);
    } else if (match_any) {
      out |= docs;
    } else {
      out &= docs;
    }
  }
  out &= a.live_set();
  if (filter) out &= a.evaluate_filter(*filter, &out);
  return out;
}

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
  if (query.kind == MatchKind::kBm25 && query.fuzzy_dist == 0) {
    if (std::optional<Bitmap> set =
            bm25_match_set(core, view, query.query, query.match_any, filter ? &*filter : nullptr)) {
      ids.resize(set->cardinality());
      set->toUint32Array(ids.data());
      return ids;
    }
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
  if (query.kind == MatchKind::kBm25 && query.fuzzy_dist == 0) {
    if (std::optional<Bitmap> set =
            bm25_match_set(core, view, query.query, query.match_any, filter ? &*filter : nullptr)) {
      return set->cardinality();
    }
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
