// The query terms of a BM25 search prepared over one index shape: each
// term's postings in title and body, its weights (idf from the index's own
// figures or from collection statistics) and its block bounds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "search/block_bounds.h"
#include "search/collection_stats.h"
#include "search/index_access.h"
#include "search/scoring.h"

namespace tarnwick {

// The postings and weights of each term over one index shape. `scratch`
// owns merged spans; it is sized before any span points into it.
template <IndexAccess A>
struct PreparedTerms {
  std::vector<Bm25Term> terms;
  std::vector<PostingScratch> scratch;
  std::vector<std::shared_ptr<const BlockBounds>> bounds;  // kept alive
  float avgdl = 1.0f;

  // `stats`, when given, replaces the index's own N, total length and
  // document frequencies.
  PreparedTerms(const A& a, const std::vector<std::string>& words, const CollectionStats* stats)
      : scratch(2 * words.size()) {
    const CollectionFigures fig(stats, a.live_count(), a.total_len());
    terms.resize(words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      Bm25Term& t = terms[i];
      t.title = a.postings(TextField::kTitle, words[i], &scratch[2 * i]);
      t.body = a.postings(TextField::kBody, words[i], &scratch[2 * i + 1]);
      if (!t.title.empty()) {
        t.title_w = fig.idf(words[i], true,
                            [&] { return bm25_live_df(t.title, a.dead_set(), a.has_deletions()); });
      }
      if (!t.body.empty()) {
        t.body_w = fig.idf(words[i], false,
                           [&] { return bm25_live_df(t.body, a.dead_set(), a.has_deletions()); });
      }
      if (std::shared_ptr<const BlockBounds> b = a.block_bounds(TextField::kTitle, words[i])) {
        t.title_blocks = b.get();
        bounds.push_back(std::move(b));
      }
      if (std::shared_ptr<const BlockBounds> b = a.block_bounds(TextField::kBody, words[i])) {
        t.body_blocks = b.get();
        bounds.push_back(std::move(b));
      }
    }
    avgdl = fig.avgdl();
  }
};

}  // namespace tarnwick
