/*
 * Turns a parsed JSON filter into a Filter tree, validating each operator and operand and
 * reporting the first problem as a message instead of a Filter. Every public entry point
 * (parse_filter, filter_from_json, validate_filter, validate_field_condition) goes through
 * build_filter or build_condition. build_filter handles $and, $or and $not by recursion and passes
 * each plain field name to build_condition. A condition is either a bare scalar, meaning equality,
 * or an operator object whose terms come out in FilterOp order. Once built, a filter can be
 * classed as cheap or expensive by is_expensive_filter, and json_sort_cmp gives a separate total
 * order over JSON values.
 */
#include "query/filter.h"

#include <absl/container/flat_hash_set.h>

#include <cmath>
#include <string_view>
#include <tuple>
#include <utility>

#include "index/meta_keys.h"

namespace tarnwick {

namespace {

using Kind = JsonValue::Kind;

// Equal for two scalars exactly when they are the same JSON value as
// written (a number by its text), so that one of them can stand for both.
// Views into the parsed JSON value, which outlives the set.
using ScalarIdentity = std::tuple<JsonValue::Kind, bool, std::string_view>;

// The bool slot is false for every non-boolean, so only the kind, the truth value and the text
// tell values apart; e.g. 1 and 1.0 have different texts and both stay in a $in set.
ScalarIdentity scalar_identity(const JsonValue& v) {
  return {v.kind, v.kind == Kind::kBool && v.boolean, std::string_view(v.text)};
}

// Article + kind, as used in the operand messages.
const char* kind_phrase(const JsonValue& v) {
  switch (v.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "a boolean";
    case Kind::kNumber:
      return "a number";
    case Kind::kString:
      return "a string";
    case Kind::kArray:
      return "an array";
    case Kind::kObject:
      return "an object";
  }
  // Reached only for a kind value outside the enumerators; it keeps the function returning a
  // phrase.
  return "null";
}

bool is_scalar_or_null(const JsonValue& v) {
  return v.kind != Kind::kArray && v.kind != Kind::kObject;
}

// Exact, case-sensitive scan over the ten names; any other name, including a top-level one such as
// "$and" used inside a field, gives nullopt and build_condition reports it as unknown.
std::optional<FilterOp> op_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, FilterOp> kOps[] = {
      {"$eq", FilterOp::kEq},   {"$exists", FilterOp::kExists}, {"$gt", FilterOp::kGt},
      {"$gte", FilterOp::kGte}, {"$in", FilterOp::kIn},         {"$lt", FilterOp::kLt},
      {"$lte", FilterOp::kLte}, {"$ne", FilterOp::kNe},         {"$nin", FilterOp::kNin},
      {"$not", FilterOp::kNot},
  };
  for (const auto& [n, op] : kOps) {
    if (n == name) return op;
  }
  return std::nullopt;
}

// Precondition: `v` is a scalar or null.
FilterScalar to_scalar(const JsonValue& v) {
  // Null takes the default branch and leaves `s` as default-constructed, carrying no text or
  // number.
  FilterScalar s;
  switch (v.kind) {
    case Kind::kBool:
      s.kind = FilterScalar::Kind::kBool;
      s.boolean = v.boolean;
      break;
    case Kind::kNumber:
      s.kind = FilterScalar::Kind::kNumber;
      s.text = v.text;
      // The parser admits only JSON number tokens, which always read.
      s.number = parse_decimal_double(v.text).value_or(0.0);
      break;
    case Kind::kString:
      s.kind = FilterScalar::Kind::kString;
      s.text = v.text;
      break;
    default:
      break;
  }
  return s;
}

// Validates `value` as the condition of `field`; fills `out` when valid.
std::optional<std::string> build_condition(std::string_view field, const JsonValue& value,
                                           FieldCondition* out) {
  // Copied once so the error messages below can be built with +.
  const std::string f(field);
  if (is_scalar_or_null(value)) {
    out->is_operator_object = false;
    out->value = to_scalar(value);
    return std::nullopt;
  }
  // A bare array is refused rather than read as membership or set equality.
  if (value.kind == Kind::kArray) {
    return "array equality on field " + f + " is not supported; use {\"" + f +
           "\": \"value\"} for membership or $in for a set";
  }
  // {} is rejected, so an operator object always yields at least one term.
  if (value.members.empty()) return "empty operator object on field " + f;
  out->is_operator_object = true;
  // Members are already in ascending name order, which is also the order of
  // FilterOp, so `ops` comes out sorted.
  for (const JsonMember& m : value.members) {
    const std::string& op_name = m.name;
    const JsonValue& operand = m.value;
    std::optional<FilterOp> op = op_from_name(op_name);
    if (!op) return "unknown operator " + op_name + " on field " + f;
    FilterOpTerm term;
    term.op = *op;
    // Each case validates its operand before anything is appended, so a term reaches `ops` only
    // when it is complete.
    switch (*op) {
      case FilterOp::kEq:
      case FilterOp::kNe:
        if (operand.kind == Kind::kArray) {
          return op_name + " on field " + f + " requires a scalar or null, got an array; use " +
                 op_name + " with a single value or $in/$nin for a set";
        }
        if (operand.kind == Kind::kObject) {
          return op_name + " on field " + f + " requires a scalar or null, got an object";
        }
        term.operands.push_back(to_scalar(operand));
        break;
      case FilterOp::kGt:
      case FilterOp::kGte:
      case FilterOp::kLt:
      case FilterOp::kLte:
        if (operand.kind != Kind::kNumber) {
          return op_name + " on field " + f + " requires a number, got " + kind_phrase(operand);
        }
        term.operands.push_back(to_scalar(operand));
        break;
      case FilterOp::kIn:
      case FilterOp::kNin:
        if (operand.kind == Kind::kObject) {
          return op_name + " requires an array (or a single scalar) on field " + f;
        }
        if (operand.kind == Kind::kArray) {
          // A set: each value is kept once, so evaluation (one lookup and
          // one union per value) is linear in the distinct values however
          // often a caller repeats them.
          absl::flat_hash_set<ScalarIdentity> seen;
          seen.reserve(operand.items.size());
          for (const JsonValue& item : operand.items) {
            if (!is_scalar_or_null(item))
              return op_name + " on field " + f + " takes scalar values";
            // insert().second is true only for the first occurrence, so the first spelling is kept
            // in input order; e.g. [2, "a", 2] gives the operands 2, "a".
            if (seen.insert(scalar_identity(item)).second) term.operands.push_back(to_scalar(item));
          }
        } else {
          // A lone scalar or null is accepted as a one-element set.
          term.operands.push_back(to_scalar(operand));
        }
        break;
      case FilterOp::kExists:
        // Booleans, numbers and null pass through as they are; reading them as true or false is
        // left to whoever evaluates the term.
        if (operand.kind == Kind::kString || operand.kind == Kind::kArray ||
            operand.kind == Kind::kObject) {
          return "$exists on field " + f +
                 " requires a boolean (0/1/null are accepted as false/true/false), got " +
                 kind_phrase(operand);
        }
        term.operands.push_back(to_scalar(operand));
        break;
      case FilterOp::kNot:
        // The negated condition uses the same field name, so its operand may be a bare scalar
        // (negated equality) or another operator object, and $not may nest to any depth; an array
        // operand fails with the array-equality message.
        term.negated = std::make_unique<FieldCondition>();
        if (auto err = build_condition(field, operand, term.negated.get())) return err;
        break;
    }
    out->ops.push_back(std::move(term));
  }
  return std::nullopt;
}

std::optional<std::string> build_filter(const JsonValue& value, Filter* out) {
  if (value.kind != Kind::kObject) return std::string("filter must be a JSON object");
  for (const JsonMember& m : value.members) {
    const std::string& name = m.name;
    if (name == "$and" || name == "$or") {
      if (m.value.kind != Kind::kArray) return name + " requires an array";
      std::vector<Filter>& clauses = name == "$and" ? out->and_clauses : out->or_clauses;
      (name == "$and" ? out->has_and : out->has_or) = true;
      for (const JsonValue& item : m.value.items) {
        Filter clause;
        // Clauses are validated depth-first, and the first error ends the whole build; `out` may
        // then be partly filled, but every caller drops it.
        if (auto err = build_filter(item, &clause)) return err;
        clauses.push_back(std::move(clause));
      }
    } else if (name == "$not") {
      if (m.value.kind != Kind::kObject) return std::string("$not requires an object");
      out->not_clause = std::make_unique<Filter>();
      if (auto err = build_filter(m.value, out->not_clause.get())) return err;
    } else if (!name.empty() && name.front() == '$') {
      return "unknown top-level operator " + name;
    } else {
      FilterField field;
      field.name = name;
      if (auto err = build_condition(name, m.value, &field.condition)) return err;
      out->fields.push_back(std::move(field));
    }
  }
  return std::nullopt;
}

bool operands_have_number(const FilterOpTerm& term) {
  for (const FilterScalar& s : term.operands) {
    if (s.is_number()) return true;
  }
  return false;
}

// Rank of a kind in the sort order: numbers, strings, booleans, the rest.
int sort_rank(const JsonValue& v) {
  switch (v.kind) {
    case Kind::kNumber:
      return 0;
    case Kind::kString:
      return 1;
    case Kind::kBool:
      return 2;
    default:
      return 3;
  }
}

// Any text that parse_finite_double does not accept sorts as 0.0, level with a real zero.
double sort_number(const JsonValue& v) { return parse_finite_double(v.text).value_or(0.0); }

}  // namespace

std::string_view filter_op_name(FilterOp op) {
  switch (op) {
    case FilterOp::kEq:
      return "$eq";
    case FilterOp::kExists:
      return "$exists";
    case FilterOp::kGt:
      return "$gt";
    case FilterOp::kGte:
      return "$gte";
    case FilterOp::kIn:
      return "$in";
    case FilterOp::kLt:
      return "$lt";
    case FilterOp::kLte:
      return "$lte";
    case FilterOp::kNe:
      return "$ne";
    case FilterOp::kNin:
      return "$nin";
    case FilterOp::kNot:
      return "$not";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

Result<Filter> filter_from_json(const JsonValue& value) {
  Filter filter;
  // The bare message is returned here, while parse_filter adds an "Invalid filter: " prefix.
  if (auto err = build_filter(value, &filter)) return Status::InvalidArgument(*err);
  return filter;
}

Result<Filter> parse_filter(std::string_view text) {
  Result<JsonValue> json = parse_json_value(text);
  if (!json.ok()) {
    return Status::InvalidArgument("Invalid Filter JSON: " + json.status().message());
  }
  Filter filter;
  if (auto err = build_filter(*json, &filter)) {
    return Status::InvalidArgument("Invalid filter: " + *err);
  }
  return filter;
}

std::optional<std::string> validate_filter(const JsonValue& value) {
  // The built filter is thrown away; only the error message is returned.
  Filter scratch;
  return build_filter(value, &scratch);
}

std::optional<std::string> validate_field_condition(std::string_view field,
                                                    const JsonValue& condition) {
  FieldCondition scratch;
  return build_condition(field, condition, &scratch);
}

// A bare string or bool is cheap, a bare number only on an external-id field, and a bare null
// never. In an operator object, $ne, $nin, $exists and $not each make the condition not cheap.
// Because $gt, $gte, $lt and $lte accept only numbers, any of them also makes it not cheap; e.g.
// {"$gt": 5} returns false.
bool is_cheap_condition(std::string_view field, const FieldCondition& condition) {
  if (!condition.is_operator_object) {
    switch (condition.value.kind) {
      case FilterScalar::Kind::kString:
      case FilterScalar::Kind::kBool:
        return true;
      case FilterScalar::Kind::kNumber:
        return is_external_id_field(field);
      case FilterScalar::Kind::kNull:
        return false;
    }
    return false;
  }
  for (const FilterOpTerm& term : condition.ops) {
    switch (term.op) {
      case FilterOp::kEq:
      case FilterOp::kGt:
      case FilterOp::kGte:
      case FilterOp::kLt:
      case FilterOp::kLte:
        if (operands_have_number(term)) return false;
        break;
      case FilterOp::kIn:
        // A numeric $in is still cheap on an external-id field; e.g. {"$in": [1, 2]} on any other
        // field returns false.
        if (!is_external_id_field(field) && operands_have_number(term)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

bool is_expensive_filter(const Filter& filter) {
  // $or and a top-level $not make a filter expensive whatever their contents; $and clauses are
  // judged recursively, together with the fields.
  if (filter.has_or || filter.not_clause) return true;
  for (const Filter& clause : filter.and_clauses) {
    if (is_expensive_filter(clause)) return true;
  }
  for (const FilterField& field : filter.fields) {
    if (!is_cheap_condition(field.name, field.condition)) return true;
  }
  return false;
}

std::weak_ordering json_sort_cmp(const JsonValue& a, const JsonValue& b) {
  const int ra = sort_rank(a);
  const int rb = sort_rank(b);
  // Kinds are compared first; e.g. the number 3 against the string "a" has ranks 0 and 1, so it is
  // less.
  if (ra != rb) return ra <=> rb;
  switch (ra) {
    case 0: {
      // Numbers compare by value, so 1 and 1.0 are equivalent even though scalar_identity keeps
      // them apart.
      const double x = sort_number(a);
      const double y = sort_number(b);
      if (x < y) return std::weak_ordering::less;
      if (x > y) return std::weak_ordering::greater;
      return std::weak_ordering::equivalent;
    }
    case 1: {
      const int c = a.text.compare(b.text);  // bytewise (unsigned), prefix first
      return c < 0 ? std::weak_ordering::less
                   : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
    }
    case 2:
      // false orders before true.
      return static_cast<int>(a.boolean) <=> static_cast<int>(b.boolean);
    default:
      // Null, arrays and objects all share rank 3 and are equivalent to one another.
      return std::weak_ordering::equivalent;
  }
}

}  // namespace tarnwick
