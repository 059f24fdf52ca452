// Facet counts and numeric ordering over a set of matched documents (a
// search's every match, or a filter's), read from the doc values of the view
// that was searched (search/doc_values.h), so a read transaction orders and
// counts by its own pinned view whatever the writer did since.
//
// order_by_numeric is the exception: retrieve_items runs on the writer's
// index under its read lock, and orders from that index's numeric index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/bitmap.h"
#include "index/core_index.h"
#include "index/locked_core.h"
#include "mvcc/snapshot.h"
#include "search/doc_values.h"
#include "search/result_rows.h"
#include "search/scoring.h"
#include "sys/status.h"

namespace tarnwick {

// Rows in the order of a numeric metadata field instead of by score.
struct NumericOrder {
  std::string field;
  bool descending = false;
};

// `ids` ordered by their value of `order.field` in the writer's numeric
// index (the caller holds the core's read lock), ascending or descending,
// equal values by ascending id; documents without a numeric value for the
// field follow, by ascending id.
std::vector<DocId> order_by_numeric(const CoreIndex& core, const Bitmap& ids,
                                    const NumericOrder& order);

// The rows of a search ordered by `order` instead of by score, in the order
// of order_by_numeric but by the values `view` holds: every match `hits`
// (any order, each id once, all live in `view`) is ranked, only the window's
// page is sorted (a partial sort), and its rows are assembled from the
// writer's files under the core's read lock (under `budget` when given),
// with their scores.
Result<std::vector<ResultRow>> numeric_ordered_rows(
    LockedCore& core, const Snapshot& view, std::vector<ScoredHit> hits, const NumericOrder& order,
    const SearchWindow& window, const RowOptions& rows, std::optional<uint64_t> budget);

struct FacetCount {
  FacetValue value;
  uint64_t count = 0;
};

// The `top_n` most frequent values of `field` among `ids` (ascending, each
// live in `view`), by count descending, then by kind (string, boolean,
// number), then by text. A document counts once per distinct value it holds
// (an array's elements each count). Scalar numbers come from the numeric
// index, strings, booleans and array elements from the value index; values
// left unindexed (skip_index, null, nested objects) are not counted.
std::vector<FacetCount> facet_counts(const Snapshot& view, std::span<const DocId> ids,
                                     std::string_view field, size_t top_n);

}  // namespace tarnwick
