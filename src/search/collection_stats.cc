/*
 * Gathers the BM25 figures one store contributes to a split collection and merges them across
 * stores. view_collection_stats reads a pinned view's live count, total length and per-term live
 * document frequencies. bm25_stats_terms and query_stats_terms choose which terms to read, the
 * same ones each kind of search scores with. add sums several stores' results into one
 * CollectionStats, which is then handed back to each store's search.
 */
#include "search/collection_stats.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "query/query_parser.h"
#include "search/bm25_search.h"
#include "search/index_access.h"
#include "search/query_search.h"

namespace tarnwick {
namespace {

// Clamps at UINT64_MAX instead of wrapping: with a = UINT64_MAX - 1 and b = 5, a exceeds
// UINT64_MAX - 5, so the result is UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

void CollectionStats::add(const CollectionStats& other) {
  live_docs = saturating_add(live_docs, other.live_docs);
  total_len = saturating_add(total_len, other.total_len);
  // df[term] creates a zeroed entry for a term only `other` holds, so the merged map keeps every
  // term either side has.
  for (const auto& [term, d] : other.df) {
    TermDf& mine = df[term];
    mine.title = saturating_add(mine.title, d.title);
    mine.body = saturating_add(mine.body, d.body);
  }
}

std::vector<std::string> bm25_stats_terms(std::string_view query, const Analyzer& analyzer) {
  return distinct_query_terms(query, analyzer);
}

std::vector<std::string> query_stats_terms(std::string_view query,
                                           std::optional<std::string_view> default_operator,
                                           const Analyzer& analyzer) {
  const BoolQuery tree = parse_bool_query(query, default_occur_for(default_operator), analyzer);
  std::vector<std::string> out;
  absl::flat_hash_set<std::string> seen;
  // A term met again in a later leaf keeps its first position; each new term is moved out and not
  // read again in this loop.
  for (ScoreLeaf& leaf : merged_score_leaves(tree)) {
    if (seen.insert(leaf.term).second) out.push_back(std::move(leaf.term));
  }
  return out;
}

CollectionStats view_collection_stats(const std::shared_ptr<const Snapshot>& view, LockedCore* core,
                                      const std::vector<std::string>& terms) {
  const ViewAccess a(view, core);
  CollectionStats out;
  out.live_docs = a.live_count();
  out.total_len = a.total_len();
  for (const std::string& term : terms) {
    // Fresh scratch for each term, since the returned spans may point into it and are used only
    // within this iteration.
    PostingScratch title_scratch, body_scratch;
    const PostingSpan title = a.postings(TextField::kTitle, term, &title_scratch);
    const PostingSpan body = a.postings(TextField::kBody, term, &body_scratch);
    TermDf& d = out.df[term];
    // Only documents outside the dead set are counted, so deleted documents still in the postings
    // do not raise the frequency; PreparedTerms counts the same way when no statistics are
    // supplied.
    d.title = bm25_live_df(title, a.dead_set(), a.has_deletions());
    d.body = bm25_live_df(body, a.dead_set(), a.has_deletions());
  }
  return out;
}

}  // namespace tarnwick
