// Totals, facet counts and numeric ordering over a set of matched documents
// (a search's every match, or a filter's). They read the writer's metadata
// value index and numeric indexes: the caller holds the core's read lock,
// and passes ids that are live in the view it searched (those indexes keep
// deleted ids; the ids given select what counts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/bitmap.h"
#include "index/core_index.h"
#include "search/result_rows.h"
#include "search/scoring.h"
#include "sys/status.h"

namespace tarnwick {

// Rows in the order of a numeric metadata field instead of by score.
struct NumericOrder {
  std::string field;
  bool descending = false;
};

// `ids` ordered by their value of `order.field` in the numeric index,
// ascending or descending, equal values by ascending id; documents without
// a numeric value for the field follow, by ascending id.
std::vector<DocId> order_by_numeric(const CoreIndex& core, const Bitmap& ids,
                                    const NumericOrder& order);

// The rows of a search ordered by `order` instead of by score: every match
// `hits` (any order) is ordered, the window's page is taken, its rows
// assembled (under `budget` when given) with their scores.
Result<std::vector<ResultRow>> numeric_ordered_rows(
    const CoreIndex& core, std::vector<ScoredHit> hits, const NumericOrder& order,
    const SearchWindow& window, const RowOptions& rows, std::optional<uint64_t> budget);

// One value of a metadata field as a facet reports it: a string, a boolean
// ("true"/"false"), or a number (its shortest decimal, or the exact digits
// of an integer of 2^53 or more).
struct FacetValue {
  enum class Kind { kString, kBool, kNumber };
  Kind kind = Kind::kString;
  std::string text;
};
struct FacetCount {
  FacetValue value;
  uint64_t count = 0;
};

// The `top_n` most frequent values of `field` among `ids`, by count
// descending, then by value. A document counts once per distinct value it
// holds (an array's elements each count). Scalar numbers come from the
// numeric index, strings, booleans and array elements from the value index;
// values left unindexed (skip_index, null, nested objects) are not counted.
std::vector<FacetCount> facet_counts(const CoreIndex& core, const Bitmap& ids,
                                     std::string_view field, size_t top_n);

}  // namespace tarnwick
