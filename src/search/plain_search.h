// The plain search (search): each distinct query token matches titles and
// bodies exactly or, with fuzzy_dist > 0, through every vocabulary term
// within that Levenshtein distance; a document scores title_boost per token
// found in its title plus body_boost per token found in its body. Quoted
// phrases must occur verbatim, and multi-word queries move documents that
// hold the whole query as a phrase up (the phrase rerank), either eagerly
// (reading up to a pool of documents before the page is cut) or deferred to
// row assembly (when the rows read the content anyway).
//
// Threads: matching and scoring run on the pinned view without locks (the
// base's length buckets are built once per Base and shared); phrase checks,
// the rerank and the rows read the writer's document files under the core's
// read lock.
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
#include "search/result_order.h"
#include "search/result_rows.h"
#include "sys/status.h"

namespace tarnwick {

struct PlainSearchArgs {
  std::string query;
  std::optional<Filter> filter;
  uint64_t limit = 10;
  uint64_t fuzzy_dist = 0;
  float title_boost = 1.0f;
  float body_boost = 1.0f;
  bool return_content = false;
  bool highlight = false;
  uint64_t highlight_window = 30;
  std::optional<uint64_t> page;
  std::optional<uint64_t> page_size;
  bool match_any = false;
  std::optional<uint64_t> budget;  // max_result_bytes
  // Every match (any order, with its score) goes here instead of rows;
  // limit and page are ignored (totals and facets).
  std::vector<ScoredHit>* all_hits = nullptr;
  // Rows ordered by a numeric metadata field instead of by score.
  std::optional<NumericOrder> sort;
};

// The whole search over `view` (pinned by the caller).
Result<std::vector<ResultRow>> do_search(LockedCore& core,
                                         const std::shared_ptr<const Snapshot>& view,
                                         const PlainSearchArgs& args);

// The fuzzy term set of `token` in one field: the documents (ids in
// [lo, hi)) whose field holds the token itself (from `map`) or, when d > 0
// and `vocab` is given, any other term of `vocab` within distance d.
Bitmap fuzzy_term_set(std::string_view token, uint64_t d, const PostingMap& map,
                      const FieldFuzzyVocab* vocab, DocId lo, DocId hi);

}  // namespace tarnwick
