// Collection statistics of a view, and scoring with statistics supplied by
// the caller.
//
// A BM25 score depends on the collection it is computed in: the number of
// live documents N, their total length (avgdl = total / N) and, per query
// term and field, the number of live documents holding the term. A caller
// that splits one collection over several stores reads these figures from
// each store's pinned view, sums them, and hands the sums back to each
// store's search over the same view; each store then scores its documents
// exactly as one store holding every document would (the same float32
// arithmetic on the same inputs). Figures for terms the caller did not
// supply count as document frequency 0 (idf 0).
//
// Plain data; the functions read a pinned view and need no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "index/locked_core.h"
#include "mvcc/snapshot.h"
#include "search/scoring.h"
#include "text/analyzer.h"

namespace tarnwick {

// Live documents holding a term, per field.
struct TermDf {
  uint64_t title = 0;
  uint64_t body = 0;
};

struct CollectionStats {
  uint64_t live_docs = 0;
  uint64_t total_len = 0;  // sum of the live documents' lengths
  absl::flat_hash_map<std::string, TermDf> df;

  // Sums saturate, as the index's own total does.
  void add(const CollectionStats& other);
};

// The figures the scorers take, from supplied statistics or from the index
// being searched: N, avgdl and each term's idf per field.
class CollectionFigures {
 public:
  // `stats` may be null: the index's own figures are used.
  CollectionFigures(const CollectionStats* stats, uint64_t own_live, uint64_t own_total)
      : stats_(stats),
        n_(stats ? stats->live_docs : own_live),
        avgdl_(bm25_avgdl(stats ? stats->total_len : own_total, n_)) {}

  uint64_t live_docs() const { return n_; }
  float avgdl() const { return avgdl_; }
  // idf of `term` in one field; `own_df` computes the index's own document
  // frequency and is only called without supplied statistics.
  template <typename OwnDf>
  float idf(const std::string& term, bool title, OwnDf&& own_df) const {
    if (stats_ == nullptr) return bm25_idf(n_, own_df());
    auto it = stats_->df.find(term);
    if (it == stats_->df.end()) return 0.0f;
    return bm25_idf(n_, title ? it->second.title : it->second.body);
  }

 private:
  const CollectionStats* stats_;
  uint64_t n_;
  float avgdl_;
};

// The terms whose figures a BM25 search of `query` reads: its distinct
// tokens.
std::vector<std::string> bm25_stats_terms(std::string_view query, const Analyzer& analyzer);
// The terms of a boolean query's scoring leaves, distinct, in order.
std::vector<std::string> query_stats_terms(std::string_view query,
                                           std::optional<std::string_view> default_operator,
                                           const Analyzer& analyzer);

// The statistics of the pinned `view` for `terms`. `core` is only used for
// its analyzer by callers; it is not locked here.
CollectionStats view_collection_stats(const std::shared_ptr<const Snapshot>& view, LockedCore* core,
                                      const std::vector<std::string>& terms);

}  // namespace tarnwick
