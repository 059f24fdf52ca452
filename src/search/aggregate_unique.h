// aggregate_unique: one representative document per distinct value of a
// grouping field among the documents matching a filter, returned as a
// compact JSON array of output objects.
//
// Group keys. A group value that is a boolean, number or string gives one
// key ("b:true", "n:" + the order-preserving numeric key in decimal,
// "s:" + the string); an array gives one key per such element, so a
// document can represent several groups. Null, objects and nested arrays
// give none; a document without any key is skipped.
//
// Representatives. Within a group the document whose sort value is largest
// (descending) or smallest (ascending) by json_sort_cmp wins; equal sort
// values keep the document with the lower internal id. The sort value is
// the member `sort_by_field` of the metadata (null when absent), or the
// internal id when that field is `id` or `_id`.
//
// Two paths compute the same groups and representatives:
//   general: parses the group and sort members of every matching document;
//   fast:    reads the groups from the field's value-key bitmaps and the
//            representatives from the internal ids or the sort field's
//            numeric index, and parses one document per group. It applies
//            only when the group field is not id/_id (never indexed), no
//            matching document holds a scalar number or an unindexed value
//            under the group field, the store uses the
//            current value-key format, and the sort field is id/_id or every
//            matching document has a value in its numeric index.
// Both end in the same step: groups ordered by key, then stably by sort
// value; output objects built from each representative's metadata and
// serialized.
//
// Budget (`max_result_bytes`, all failures "aggregate result exceeds
// max_result_bytes"):
//   - every matching document's metadata weight must be within the budget;
//   - the groups held weigh 256 + 4 * (key bytes + sort-string bytes) each;
//     the running total, plus the serialized weight of each output object as
//     it is built, must stay within the budget;
//   - 4 * the length of the returned text must be within the budget, unless
//     it is the empty array "[]", which passes any budget.
// A numeric or id sort value is held as a double, so on every store where
// the fast path applies the held weight only grows with new groups: both
// paths reach the same verdict.
//
// The caller holds the core's read lock for the whole call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/core_index.h"
#include "query/filter.h"
#include "sys/status.h"

namespace tarnwick {

inline constexpr const char* kAggregateBudgetExceeded = "aggregate result exceeds max_result_bytes";

struct AggregateRequest {
  std::string group_by_field;
  std::string sort_by_field;
  std::vector<std::string> output_fields;
  bool descending = true;
  std::optional<uint64_t> max_result_bytes;
};

// Which path answers. kAuto takes the fast path when it applies and the
// group field does not hold many more value keys than there are matches
// (then parsing the matches costs less than visiting every key). kGeneral
// and kFast exist for tests that compare the two: kFast fails with
// kAggregateFastPathNotApplicable (kInvalidArgument) when it does not apply.
enum class AggregatePath { kAuto, kGeneral, kFast };

inline constexpr const char* kAggregateFastPathNotApplicable =
    "TEST: the aggregate fast path does not apply to this request";

Result<std::string> aggregate_unique(const CoreIndex& core, const Filter& filter,
                                     const AggregateRequest& request,
                                     AggregatePath path = AggregatePath::kAuto);

}  // namespace tarnwick
