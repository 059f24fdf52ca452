// The JSON filter language: parsing and validation into a plain tree, the
// cost classification used to order "$and" branches, and the sort order of
// JSON values. Evaluation over an index lives in query/filter_eval.h.
//
// Grammar (a filter is a JSON object whose members combine with AND):
//   "$and": [filter, ...]   all hold        "$or": [filter, ...]  one holds
//   "$not": filter          does not hold   name: condition       (name not
//                                                                 starting "$")
//   condition: scalar or null (equality), or an operator object (members
//   combine with AND) of "$eq" "$ne" (scalar|null), "$gt" "$gte" "$lt" "$lte"
//   (number), "$in" "$nin" (array of scalars/nulls, or one scalar),
//   "$exists" (bool|null|number), "$not" (condition).
// The names `id` and `_id` are not metadata: equality on them compares with
// the document's external id.
//
// Parsing needs no index and runs with the interpreter lock held, before any
// index lock is taken. A Filter is immutable once built and may be evaluated
// any number of times, from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/filter_json.h"
#include "sys/status.h"

namespace tarnwick {

// A scalar operand or bare condition value.
struct FilterScalar {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString };

  Kind kind = Kind::kNull;
  bool boolean = false;
  // kString: the string's bytes. kNumber: the number's exact JSON text.
  std::string text;
  // kNumber: the text read as a double; +-infinity when it overflows.
  double number = 0;

  bool is_number() const { return kind == Kind::kNumber; }
};

// Operators of an operator object, declared in ascending name order
// ("$eq" < "$exists" < "$gt" < ... < "$not"), the order they are applied in.
enum class FilterOp : uint8_t { kEq, kExists, kGt, kGte, kIn, kLt, kLte, kNe, kNin, kNot };

// The operator's JSON name, e.g. "$gte".
std::string_view filter_op_name(FilterOp op);

struct FieldCondition;

struct FilterOpTerm {
  FilterOp op = FilterOp::kEq;
  // kIn / kNin: the set (a single scalar operand is a set of one).
  // kNot: empty. Every other operator: exactly one scalar.
  std::vector<FilterScalar> operands;
  // kNot only: the negated condition.
  std::unique_ptr<FieldCondition> negated;
};

struct FieldCondition {
  // False: `value` is a bare scalar or null (equality).
  // True: `ops` holds an operator object, ascending by operator, non-empty,
  // each operator at most once.
  bool is_operator_object = false;
  FilterScalar value;
  std::vector<FilterOpTerm> ops;
};

struct FilterField {
  std::string name;
  FieldCondition condition;
};

struct Filter {
  bool has_and = false;
  std::vector<Filter> and_clauses;
  bool has_or = false;
  std::vector<Filter> or_clauses;
  std::unique_ptr<Filter> not_clause;  // "$not", when present
  std::vector<FilterField> fields;     // ascending by name, unique

  // The empty filter object: matches every live document.
  bool matches_everything() const { return !has_and && !has_or && !not_clause && fields.empty(); }
};

// True for the reserved field names that address the external id.
inline bool is_external_id_field(std::string_view field) { return field == "id" || field == "_id"; }

// Parses and validates a filter text. Errors are kInvalidArgument with the
// message "Invalid Filter JSON: {parser message}" for a text that is not
// JSON, and "Invalid filter: {validation message}" otherwise.
Result<Filter> parse_filter(std::string_view text);

// Builds the filter tree of a parsed JSON value, or returns the validation
// message (without the "Invalid filter: " prefix). Members are examined in
// ascending name order and the first error wins.
Result<Filter> filter_from_json(const JsonValue& value);

// Validation only: nullopt when valid, otherwise the message (no prefix).
std::optional<std::string> validate_filter(const JsonValue& value);
std::optional<std::string> validate_field_condition(std::string_view field,
                                                    const JsonValue& condition);

// Cost classification used to run cheap "$and" branches first. A filter is
// expensive when it has "$or" or "$not", an expensive "$and" branch, or a
// field whose condition is not cheap. Cheap conditions: a bare string or
// boolean; a bare number on id/_id; an operator object all of whose
// operators are "$eq"/"$gt"/"$gte"/"$lt"/"$lte" with a non-number operand, or
// "$in" on id/_id, or "$in" without a number among its operands.
bool is_expensive_filter(const Filter& filter);
bool is_cheap_condition(std::string_view field, const FieldCondition& condition);

// Total preorder of JSON values for sorting by a metadata field: numbers
// first (compared as doubles; a number that does not read as a finite double
// counts as 0), then strings (bytewise, a proper prefix first), then
// booleans (false first); null, arrays and objects last, all equal.
std::weak_ordering json_sort_cmp(const JsonValue& a, const JsonValue& b);

}  // namespace tarnwick
