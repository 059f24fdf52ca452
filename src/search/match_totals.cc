/*
 * Counts and lists the matches of a query over a pinned snapshot, preferring paths that read
 * postings directly over running the scored search. matched_ids and match_total try, in order, the
 * filter-only answer, a merge of sorted posting spans without a filter, a bitmap match set, and
 * finally the full search collecting every hit. match_facets feeds matched_ids into facet_counts,
 * and bm25_sorted_rows ranks every match by a numeric key and scores only the page. The posting
 * paths apply only when match_only_terms accepts the view and query.
 */
#include "search/match_totals.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "query/query_phrases.h"
#include "search/bm25_kernel.h"
#include "search/bm25_search.h"
#include "search/bm25_terms.h"
#include "search/collection_stats.h"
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
  // Stays empty for kFilter, which the public callers answer before reaching here.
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
      // The search fills this vector with every scored match; its returned rows are dropped and
      // only its status is kept.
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

namespace {

// The distinct terms of a BM25 query whose matches the postings alone decide
// in `view`; nullopt otherwise. The scored search reads the writer's index
// for views without term frequencies, and quoted phrases narrow its matches
// after scoring.
std::optional<std::vector<std::string>> match_only_terms(LockedCore& core, const Snapshot& view,
                                                         std::string_view query) {
  const Base& base = *view.base;
  // A missing capability, or the setting that disables term-frequency postings, sends the caller
  // to the scored path.
  if (!base.has_tf || !base.has_lengths || config::disable_tf_postings()) return std::nullopt;
  const Analyzer& analyzer = *core.analyzer;
  // Phrases narrow matches after scoring, which postings alone cannot reproduce.
  if (!extract_quoted_phrases(query, analyzer).empty()) return std::nullopt;
  std::vector<std::string> words = distinct_query_terms(query, analyzer);
  if (words.empty()) return std::nullopt;
  return words;
}

// bm25_match_set without a filter, as ascending ids: merged from the sorted
// spans directly, which beats building bitmaps when every id is wanted.
std::vector<DocId> unfiltered_match_ids(const ViewAccess& a, const std::vector<std::string>& words,
                                        bool match_any) {
  std::vector<DocId> out, docs, merged;
  for (size_t i = 0; i < words.size(); ++i) {
    PostingScratch title_scratch, body_scratch;
    const PostingSpan t = a.postings(TextField::kTitle, words[i], &title_scratch);
    const PostingSpan b = a.postings(TextField::kBody, words[i], &body_scratch);
    docs.clear();
    // A term matches through either field, so the two ascending spans are unioned; set_union
    // relies on both being sorted.
    std::set_union(t.ids, t.ids + t.size, b.ids, b.ids + b.size, std::back_inserter(docs));
    // The first term seeds the result, and each later one is unioned (any) or intersected (all).
    // Example: a {1,3,5} and b {3,4} give {3} for all and {1,3,4,5} for any.
    if (i == 0) {
      out.swap(docs);
      continue;
    }
    merged.clear();
    if (match_any) {
      std::set_union(out.begin(), out.end(), docs.begin(), docs.end(), std::back_inserter(merged));
    } else {
      std::set_intersection(out.begin(), out.end(), docs.begin(), docs.end(),
                            std::back_inserter(merged));
    }
    out.swap(merged);
  }
  // Posting lists keep deleted ids, so dead ones are dropped last; ascending order is preserved.
  if (a.has_deletions()) std::erase_if(out, [&](DocId d) { return a.dead_set().contains(d); });
  return out;
}

}  // namespace

std::optional<Bitmap> bm25_match_set(LockedCore& core, const std::shared_ptr<const Snapshot>& view,
                                     std::string_view query, bool match_any, const Filter* filter) {
  const std::optional<std::vector<std::string>> terms = match_only_terms(core, *view, query);
  if (!terms) return std::nullopt;
  const std::vector<std::string>& words = *terms;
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
  // Removes the deleted ids that posting lists still hold.
  out &= a.live_set();
  // The filter only has to decide the current matches, passed as its candidates.
  if (filter) out &= a.evaluate_filter(*filter, &out);
  return out;
}

namespace {

// The page of `matches` in the numeric order: key ascending (or descending),
// equal keys and documents without a value (last) by ascending id.
template <class Ids>
std::vector<DocId> numeric_page(const Snapshot& view, const Ids& matches, uint64_t n,
                                const NumericOrder& order, const SearchWindow& window) {
  // An offset at or past the match count gives an empty page before any key is read.
  if (window.offset >= n) return {};
  const ViewNumericColumns column = numeric_columns(view, order.field);
  // rank: the key or its complement; UINT64_MAX (no stored key) for none.
  std::vector<std::pair<uint64_t, DocId>> ranked;
  ranked.reserve(n);
  for (DocId id : matches) {
    const uint64_t key = column.key(id);
    // The complement turns descending into ascending, so one sort serves both directions. Missing
    // keys sort last as UINT64_MAX, and the id in the pair breaks ties in ascending order.
    // Example: keys 5 and 9 descending become ~5 > ~9, so 9 comes first.
    ranked.emplace_back(key == NumericColumn::kNone ? UINT64_MAX : (order.descending ? ~key : key),
                        id);
  }
  // Only the first offset + take entries need ordering. Example: n = 100, offset 20, take 10 gives
  // end 30, and the page is ranked[20, 30).
  const size_t end =
      static_cast<size_t>(std::min<uint64_t>(n, window.offset + std::min(window.take, n)));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(end), ranked.end());
  std::vector<DocId> page;
  for (size_t i = static_cast<size_t>(window.offset); i < end; ++i)
    page.push_back(ranked[i].second);
  return page;
}

// The BM25 scores of `ids` (each a match of `words`), the same floats the
// full scoring gives them: same figures, same kernel, restricted to them.
std::vector<ScoredHit> score_ids(const ViewAccess& a, const std::vector<std::string>& words,
                                 bool match_any, const CollectionStats* stats,
                                 const std::vector<DocId>& ids) {
  PreparedTerms<ViewAccess> prepared(a, words, stats);
  Bitmap restrict;
  // The page's ids become the kernel's restriction, so only they are scored, with the same term
  // figures as the full search.
  restrict.addMany(ids.size(), ids.data());
  Bm25Request req;
  req.terms = &prepared.terms;
  req.match_any = match_any;
  req.restrict = & restrict;
  req.dead = a.has_deletions() ? &a.dead_set() : nullptr;
  req.avgdl = prepared.avgdl;
  req.k = 0;
  return bm25_score(req, [&a](DocId d) { return a.doc_len(d); });  // ascending ids
}

}  // namespace

std::optional<Result<std::vector<ResultRow>>> bm25_sorted_rows(
    LockedCore& core, const std::shared_ptr<const Snapshot>& view, const Bm25SearchArgs& args) {
  // No sort, collecting every hit, or fuzzy terms all leave the request to the scored search.
  if (!args.sort || args.all_hits || args.fuzzy_dist != 0) return std::nullopt;
  const std::optional<std::vector<std::string>> words = match_only_terms(core, *view, args.query);
  if (!words) return std::nullopt;
  const SearchWindow window = search_window(args.limit, args.page, args.page_size);
  // An empty window yields no rows rather than nullopt, so the caller does not fall back.
  if (window.empty || window.cap == 0) return std::vector<ResultRow>();
  const ViewAccess a(view, &core);
  std::vector<DocId> page;
  if (args.filter) {
    std::optional<Bitmap> matches =
        bm25_match_set(core, view, args.query, args.match_any, &*args.filter);
    // bm25_match_set repeats the term check and may still decline, which hands the request back to
    // the scored path.
    if (!matches) return std::nullopt;
    page = numeric_page(*view, *matches, matches->cardinality(), *args.sort, window);
  } else {
    const std::vector<DocId> matches = unfiltered_match_ids(a, *words, args.match_any);
    page = numeric_page(*view, matches, matches.size(), *args.sort, window);
  }
  const Analyzer& analyzer = *core.analyzer;
  const std::vector<ScoredHit> scored =
      score_ids(a, *words, args.match_any, args.stats.get(), page);
  std::vector<ScoredHit> hits;
  hits.reserve(page.size());
  for (DocId id : page) {
    // scored is in ascending id order, so each page id is found by binary search; an id without a
    // score gets 0.
    auto it = std::lower_bound(scored.begin(), scored.end(), id,
                               [](const ScoredHit& h, DocId d) { return h.id < d; });
    hits.push_back(ScoredHit{id, it != scored.end() && it->id == id ? it->score : 0.0f});
  }
  RowOptions rows;
  rows.return_content = args.return_content;
  rows.highlight = args.highlight;
  rows.highlight_window = args.highlight_window;
  rows.analyzer = &analyzer;
  if (args.highlight) rows.highlight_terms = analyzer.terms(args.query);
  // The page is already in order; numeric_ordered_rows keeps it and builds
  // its rows.
  SearchWindow whole;
  // The page is already offset and limited, so the window passed on covers it whole and nothing is
  // paged twice.
  whole.cap = whole.take = hits.size();
  return numeric_ordered_rows(core, *view, std::move(hits), *args.sort, whole, rows, args.budget);
}

Result<std::vector<DocId>> matched_ids(LockedCore& core,
                                       const std::shared_ptr<const Snapshot>& view,
                                       const MatchQuery& query, std::optional<Filter> filter) {
  std::vector<DocId> ids;
  if (query.kind == MatchKind::kFilter) {
    // Every live id is a candidate, and without a filter the live set is the answer.
    const Bitmap live = view->live_set();
    const Bitmap matched = filter ? ViewAccess(view, &core).evaluate_filter(*filter, &live) : live;
    ids.resize(matched.cardinality());
    matched.toUint32Array(ids.data());
    return ids;
  }
  if (query.kind == MatchKind::kBm25 && query.fuzzy_dist == 0 && !filter) {
    if (std::optional<std::vector<std::string>> words =
            match_only_terms(core, *view, query.query)) {
      // The merged spans are already ascending and unique, as this function promises.
      return unfiltered_match_ids(ViewAccess(view, &core), *words, query.match_any);
    }
  }
  // Reached with a filter, or when the span path declined; bm25_match_set repeats the term check
  // and may decline too.
  if (query.kind == MatchKind::kBm25 && query.fuzzy_dist == 0) {
    if (std::optional<Bitmap> set =
            bm25_match_set(core, view, query.query, query.match_any, filter ? &*filter : nullptr)) {
      ids.resize(set->cardinality());
      set->toUint32Array(ids.data());
      return ids;
    }
  }
  // Any other kind, fuzzy terms or a declined posting path runs the full search and collects every
  // hit.
  TW_ASSIGN_OR_RETURN(std::vector<ScoredHit> hits, all_hits(core, view, query, std::move(filter)));
  ids.reserve(hits.size());
  for (const ScoredHit& h : hits) ids.push_back(h.id);
  // Hits arrive in any order and may repeat an id. Sorting, skipped when already ordered, then
  // unique gives the promised ascending once-each list.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<uint64_t> match_total(LockedCore& core, const std::shared_ptr<const Snapshot>& view,
                             const MatchQuery& query, std::optional<Filter> filter) {
  if (query.kind == MatchKind::kFilter) {
    const Bitmap live = view->live_set();
    // With no filter, the number of live ids is the total.
    if (!filter) return live.cardinality();
    return ViewAccess(view, &core).evaluate_filter(*filter, &live).cardinality();
  }
  if (query.kind == MatchKind::kBm25 && query.fuzzy_dist == 0 && !filter) {
    if (std::optional<std::vector<std::string>> words =
            match_only_terms(core, *view, query.query)) {
      // The same order of paths as matched_ids, keeping only the size.
      return unfiltered_match_ids(ViewAccess(view, &core), *words, query.match_any).size();
    }
  }
  if (query.kind == MatchKind::kBm25 && query.fuzzy_dist == 0) {
    if (std::optional<Bitmap> set =
            bm25_match_set(core, view, query.query, query.match_any, filter ? &*filter : nullptr)) {
      return set->cardinality();
    }
  }
  // The remaining cases go through matched_ids, so duplicate hits are removed before counting.
  TW_ASSIGN_OR_RETURN(std::vector<DocId> ids, matched_ids(core, view, query, std::move(filter)));
  return ids.size();
}

Result<std::vector<FacetCount>> match_facets(LockedCore& core,
                                             const std::shared_ptr<const Snapshot>& view,
                                             const MatchQuery& query, std::optional<Filter> filter,
                                             std::string_view field, size_t top_n) {
  TW_ASSIGN_OR_RETURN(std::vector<DocId> ids, matched_ids(core, view, query, std::move(filter)));
  // Counts the field's values over the deduplicated match ids.
  return facet_counts(*view, ids, field, top_n);
}

}  // namespace tarnwick
