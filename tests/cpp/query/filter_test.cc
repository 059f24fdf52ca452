// Parsing, validation, cost classification and sort order of filters.
#include "query/filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "query/filter_json.h"

namespace tarnwick {
namespace {

// Returns "<ok>" when the text parses, otherwise the status message. It also records a failure
// unless the error kind is kInvalidArgument. Both malformed JSON and rejected filters share that
// kind, so callers tell them apart only by the message prefix: "Invalid Filter JSON: " for the
// first and "Invalid filter: " for the second.
std::string parse_error(const std::string& text) {
  Result<Filter> f = parse_filter(text);
  if (f.ok()) return "<ok>";
  EXPECT_EQ(f.status().kind(), ErrorKind::kInvalidArgument) << text;
  return f.status().message();
}

// Each case is checked along two paths. parse_filter must give the message with the "Invalid
// filter: " prefix. validate_filter, run on the already-parsed JSON value, must give the bare
// message. Any change to wording or check order has to keep both paths in step.
TEST(FilterParseTest, ValidationMessages) {
  struct Case {
    const char* filter;
    const char* message;
  };
  // The last six cases pin the check order. Members are visited by name in byte order, not in the
  // order written. So "a" is checked before "b", '#' (0x23) sorts before '$' (0x24), "$and" before
  // "$or", "$not" before "$zzz", "$eq" before "$gt" and "$in" before "$nin". Only the first
  // failure is reported.
  const Case cases[] = {
      {R"([])", "filter must be a JSON object"},
      {R"("x")", "filter must be a JSON object"},
      {R"(5)", "filter must be a JSON object"},
      {R"(null)", "filter must be a JSON object"},
      {R"({"$and": {}})", "$and requires an array"},
      {R"({"$or": 1})", "$or requires an array"},
      {R"({"$and": [1]})", "filter must be a JSON object"},
      {R"({"$or": [{}, {"$foo": 1}]})", "unknown top-level operator $foo"},
      {R"({"$not": []})", "$not requires an object"},
      {R"({"$not": {"f": []}})",
       R"(array equality on field f is not supported; use {"f": "value"} for membership or $in for a set)"},
      {R"({"$foo": 1})", "unknown top-level operator $foo"},
      {R"({"$": 1})", "unknown top-level operator $"},
      {R"({"tags": ["a", "b"]})",
       R"(array equality on field tags is not supported; use {"tags": "value"} for membership or $in for a set)"},
      {R"({"f": {}})", "empty operator object on field f"},
      {R"({"f": {"$eq": [1]}})",
       "$eq on field f requires a scalar or null, got an array; use $eq with a single value or "
       "$in/$nin for a set"},
      {R"({"f": {"$ne": [1]}})",
       "$ne on field f requires a scalar or null, got an array; use $ne with a single value or "
       "$in/$nin for a set"},
      {R"({"f": {"$eq": {"a": 1}}})", "$eq on field f requires a scalar or null, got an object"},
      {R"({"f": {"$ne": {}}})", "$ne on field f requires a scalar or null, got an object"},
      {R"({"f": {"$gt": null}})", "$gt on field f requires a number, got null"},
      {R"({"f": {"$gte": true}})", "$gte on field f requires a number, got a boolean"},
      {R"({"f": {"$lt": "5"}})", "$lt on field f requires a number, got a string"},
      {R"({"f": {"$lte": [5]}})", "$lte on field f requires a number, got an array"},
      {R"({"f": {"$gt": {}}})", "$gt on field f requires a number, got an object"},
      {R"({"f": {"$in": {}}})", "$in requires an array (or a single scalar) on field f"},
      {R"({"f": {"$nin": {"a": 1}}})", "$nin requires an array (or a single scalar) on field f"},
      {R"({"f": {"$in": [1, [2]]}})", "$in on field f takes scalar values"},
      {R"({"f": {"$nin": [{}]}})", "$nin on field f takes scalar values"},
      {R"({"f": {"$exists": "yes"}})",
       "$exists on field f requires a boolean (0/1/null are accepted as false/true/false), got a "
       "string"},
      {R"({"f": {"$exists": []}})",
       "$exists on field f requires a boolean (0/1/null are accepted as false/true/false), got an "
       "array"},
      {R"({"f": {"$exists": {}}})",
       "$exists on field f requires a boolean (0/1/null are accepted as false/true/false), got an "
       "object"},
      {R"({"f": {"$not": [1]}})",
       R"(array equality on field f is not supported; use {"f": "value"} for membership or $in for a set)"},
      {R"({"f": {"$not": {}}})", "empty operator object on field f"},
      {R"({"f": {"$not": {"$gt": "x"}}})", "$gt on field f requires a number, got a string"},
      {R"({"f": {"$regex": "a"}})", "unknown operator $regex on field f"},
      {R"({"f": {"eq": 1}})", "unknown operator eq on field f"},
      // Members are checked in ascending byte order; the first error wins.
      {R"({"b": [1], "a": {}})", "empty operator object on field a"},
      {R"({"$or": 1, "$and": 2})", "$and requires an array"},
      {R"({"$zzz": 1, "$not": 1})", "$not requires an object"},
      {R"({"#x": [], "$foo": 1})",
       R"(array equality on field #x is not supported; use {"#x": "value"} for membership or $in for a set)"},
      {R"({"z": {"$gt": "x", "$eq": []}})",
       "$eq on field z requires a scalar or null, got an array; use $eq with a single value or "
       "$in/$nin for a set"},
      {R"({"z": {"$nin": {}, "$in": [[]]}})", "$in on field z takes scalar values"},
  };
  for (const Case& c : cases) {
    // The full message is the fixed prefix followed by the same text that validate_filter returns.
    EXPECT_EQ(parse_error(c.filter), std::string("Invalid filter: ") + c.message) << c.filter;
    // The bare validators give the message without the prefix.
    Result<JsonValue> json = parse_json_value(c.filter);
    // Every case text is well-formed JSON, so this only fails if a case stops being JSON, which
    // would make it test the reader instead of the validator.
    ASSERT_TRUE(json.ok()) << c.filter;
    // validate_filter gives nullopt for an accepted filter. Comparing against an engaged optional
    // therefore also catches a case that wrongly passes.
    EXPECT_EQ(validate_filter(*json), std::optional<std::string>(c.message)) << c.filter;
  }
}

// These shapes must be accepted. A bare scalar for $in/$nin is a set of one, and an empty $in is
// allowed. $exists takes 0, 1 and null as well as booleans. $not may nest, and a number that
// overflows a double (1e999) is allowed. $and and $or may be empty, and whitespace around the
// object is allowed.
TEST(FilterParseTest, ValidFilters) {
  const char* valid[] = {
      R"({})",
      R"({"f": null})",
      R"({"f": 1, "g": "x", "h": true})",
      R"({"f": {"$in": 3}})",
      R"({"f": {"$nin": "x"}})",
      R"({"f": {"$in": [1, "a", true, null]}})",
      R"({"f": {"$in": []}})",
      R"({"f": {"$exists": 1}})",
      R"({"f": {"$exists": null}})",
      R"({"f": {"$exists": false}})",
      R"({"f": {"$eq": null, "$ne": 2}})",
      R"({"f": {"$not": {"$not": 1}}})",
      R"({"f": {"$gt": 1e999}})",
      R"({"$and": [], "$or": []})",
      R"({"$not": {}})",
      R"({"f": [1], "f": 1})",  // the last of a repeated name wins
      R"(  {"id": "doc-1"}  )",
  };
  for (const char* text : valid) EXPECT_EQ(parse_error(text), "<ok>") << text;
  // A default-constructed JsonValue is accepted as a field condition: no message comes back.
  EXPECT_EQ(validate_field_condition("f", JsonValue()), std::nullopt);
}

// Every input here fails in the JSON reader, before any filter check runs. The cases cover empty
// text, content after a complete value, leading zeros, bare or trailing dots, a lone sign,
// truncated or overlong literals, single quotes, unknown escapes and a missing colon.
TEST(FilterParseTest, MalformedJson) {
  const char* bad[] = {
      "",
      "   ",
      R"({"a":)",
      R"({"a": 1} x)",
      R"({} {})",
      R"([1 2])",
      R"({"a": 01})",
      R"({"a": 1.})",
      R"({"a": .5})",
      R"({"a": -})",
      R"({"a": 1e})",
      R"({"a": +1})",
      R"({"a": 1x})",
      R"({"a": tru})",
      R"({"a": nul})",
      R"({"a": nulll})",
      R"({'a': 1})",
      R"({"a": "\q"})",
      R"(5 6)",
      R"(-)",
      R"({"a" 1})",
  };
  for (const char* text : bad) {
    const std::string msg = parse_error(text);
    // rfind with start position 0 can only match at the very beginning, so a result of 0 means msg
    // starts with the prefix.
    EXPECT_EQ(msg.rfind("Invalid Filter JSON: ", 0), 0u) << text << " -> " << msg;
    // The reader must add a non-empty detail after the prefix, not just the prefix alone.
    EXPECT_GT(msg.size(), std::string("Invalid Filter JSON: ").size()) << text;
  }
}

// The limit sits between 1024 and 1025 levels of arrays. At 1024 the text is valid JSON and fails
// only because it is not an object. At 1025, or at 200000, the reader refuses it.
TEST(FilterParseTest, NestingDepth) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Up to 1024 levels is JSON (not a filter); deeper is refused before any
  // recursion can exhaust the stack.
  EXPECT_EQ(parse_error(nested(1024)), "Invalid filter: filter must be a JSON object");
  EXPECT_EQ(parse_error(nested(1025)).rfind("Invalid Filter JSON: ", 0), 0u);
  EXPECT_EQ(parse_error(nested(200000)).rfind("Invalid Filter JSON: ", 0), 0u);
  std::string nots;
  // Each wrapper adds one object level, so 400 wrappers around {} make 401 levels. That is within
  // the JSON limit, and the filter validator accepts a $not chain this deep.
  for (int i = 0; i < 400; ++i) nots += R"({"$not": )";
  nots += "{}";
  nots += std::string(400, '}');
  EXPECT_EQ(parse_error(nots), "<ok>");
}

// The parsed tree sorts plain fields by name (a, b, c, d, although b is written first) and sorts
// the operators inside one field ($gt, $in, $lte). Each number keeps its source text next to its
// double.
TEST(FilterParseTest, TreeKeepsOrderAndExactNumbers) {
  Result<Filter> f = parse_filter(
      R"({"b": 3.0, "a": {"$lte": 9007199254740993, "$gt": -0.0, "$in": 7},
          "c": "\u0000x", "d": 1e999, "$or": [{"x": true}], "$not": {"y": null}})");
  ASSERT_TRUE(f.ok()) << f.status().message();
  // Only four fields: the top-level $or and $not go to or_clauses and not_clause, not into fields.
  ASSERT_EQ(f->fields.size(), 4u);
  EXPECT_EQ(f->fields[0].name, "a");
  EXPECT_EQ(f->fields[1].name, "b");
  EXPECT_EQ(f->fields[2].name, "c");
  EXPECT_EQ(f->fields[3].name, "d");

  const FieldCondition& a = f->fields[0].condition;
  ASSERT_TRUE(a.is_operator_object);
  ASSERT_EQ(a.ops.size(), 3u);
  EXPECT_EQ(a.ops[0].op, FilterOp::kGt);
  EXPECT_EQ(a.ops[1].op, FilterOp::kIn);
  EXPECT_EQ(a.ops[2].op, FilterOp::kLte);
  // The source spelling "-0.0" is kept, including its sign and decimal point.
  EXPECT_EQ(a.ops[0].operands[0].text, "-0.0");
  ASSERT_EQ(a.ops[1].operands.size(), 1u);  // a single $in scalar is a set of one
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. The text stays exact while the
  // double rounds to 2^53 = 9007199254740992.
  EXPECT_EQ(a.ops[2].operands[0].text, "9007199254740993");
  EXPECT_EQ(a.ops[2].operands[0].number, 9007199254740992.0);

  // The spelling "3.0" survives even though its double is 3.
  EXPECT_EQ(f->fields[1].condition.value.text, "3.0");
  EXPECT_EQ(f->fields[1].condition.value.number, 3.0);
  EXPECT_EQ(f->fields[2].condition.value.text, std::string("\0x", 2));
  // 1e999 overflows a double, so it parses to infinity instead of failing.
  EXPECT_TRUE(std::isinf(f->fields[3].condition.value.number));

  EXPECT_TRUE(f->has_or);
  EXPECT_FALSE(f->has_and);
  ASSERT_EQ(f->or_clauses.size(), 1u);
  ASSERT_TRUE(f->not_clause);
  EXPECT_EQ(f->not_clause->fields[0].condition.value.kind, FilterScalar::Kind::kNull);
  // Only a filter with no fields and no clauses matches everything. An $or key that is present,
  // even with an empty array, does not.
  EXPECT_FALSE(f->matches_everything());
  EXPECT_TRUE(parse_filter("{}")->matches_everything());
  EXPECT_FALSE(parse_filter(R"({"$or": []})")->matches_everything());
}

// The JSON reader keeps one member per repeated name, holding the last value ("two"). The
// remaining members come back sorted by name, so "a" is first although "k" was written first. find
// returns nullptr for a name that is absent.
TEST(FilterParseTest, RepeatedNamesKeepTheLast) {
  Result<JsonValue> v = parse_json_value(R"({"k": 1, "a": 0, "k": "two"})");
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->members.size(), 2u);
  EXPECT_EQ(v->members[0].name, "a");
  ASSERT_NE(v->find("k"), nullptr);
  EXPECT_EQ(v->find("k")->text, "two");
  EXPECT_EQ(v->find("zz"), nullptr);
}

// As the table fixes it, the cheap filters use only equality, or $in, with string, boolean or null
// values. An exception: a top-level null equality counts as expensive. Numbers, ranges, $ne, $nin,
// $exists, $not and $or or $not clauses (even empty ones) make a filter expensive. Fields named id
// and _id stay cheap even with numbers. A field is expensive if any of its operators is, and $and
// is cheap only when every branch is.
TEST(FilterCostTest, ExpensiveClassification) {
  struct Case {
    const char* filter;
    bool expensive;
  };
  const Case cases[] = {
      {R"({})", false},
      {R"({"f": "x", "g": true})", false},
      {R"({"f": 3})", true},
      {R"({"id": 3, "_id": 4})", false},
      {R"({"f": null})", true},
      {R"({"f": {"$eq": "x"}})", false},
      {R"({"f": {"$eq": 1}})", true},
      {R"({"f": {"$gt": 1}})", true},
      {R"({"f": {"$in": ["a", true, null]}})", false},
      {R"({"f": {"$in": ["a", 1]}})", true},
      {R"({"id": {"$in": ["a", 1]}})", false},
      {R"({"f": {"$ne": "x"}})", true},
      {R"({"f": {"$nin": ["x"]}})", true},
      {R"({"f": {"$exists": true}})", true},
      {R"({"f": {"$not": "x"}})", true},
      {R"({"f": {"$eq": "x", "$in": [2]}})", true},
      {R"({"$or": []})", true},
      {R"({"$not": {}})", true},
      {R"({"$and": [{"f": "x"}]})", false},
      {R"({"$and": [{"f": "x"}, {"g": {"$lt": 2}}]})", true},
  };
  for (const Case& c : cases) {
    Result<Filter> f = parse_filter(c.filter);
    ASSERT_TRUE(f.ok()) << c.filter;
    EXPECT_EQ(is_expensive_filter(*f), c.expensive) << c.filter;
  }
}

// json_sort_cmp ranks by kind first: numbers, then strings, then booleans, with null, arrays and
// objects tied last. Only within one kind does it compare values.
TEST(JsonSortCmpTest, KindRanksThenValues) {
  // A parse failure is recorded and a default JsonValue is used instead, so the remaining
  // comparisons still run.
  auto j = [](const char* text) {
    Result<JsonValue> v = parse_json_value(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : JsonValue();
  };
  using O = std::weak_ordering;
  struct Case {
    const char* a;
    const char* b;
    O want;
  };
  const Case cases[] = {
      // Kinds: number < string < boolean < (null = array = object).
      {"1e300", R"("")", O::less},
      {R"("zzz")", "false", O::less},
      {"true", "null", O::less},
      {"null", "[]", O::equivalent},
      {"[1]", R"({"a": 1})", O::equivalent},
      {"null", "-5", O::greater},
      // Numbers as doubles; non-finite counts as 0.
      {"3", "3.0", O::equivalent},
      {"-0.0", "0", O::equivalent},
      {"2.5", "10", O::less},
      {"-1", "-2", O::greater},
      {"1e999", "0", O::equivalent},
      {"1e999", "1", O::less},
      {"9007199254740993", "9007199254740992", O::equivalent},
      // Strings bytewise, a proper prefix first, bytes unsigned.
      {R"("ab")", R"("abc")", O::less},
      {R"("b")", R"("abc")", O::greater},
      {R"("\u00e9")", R"("z")", O::greater},
      {R"("x")", R"("x")", O::equivalent},
      // Booleans.
      {"false", "true", O::less},
      {"true", "true", O::equivalent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_sort_cmp(j(c.a), j(c.b)), c.want) << c.a << " vs " << c.b;
    // Antisymmetry.
    const O back = json_sort_cmp(j(c.b), j(c.a));
    // The reversed result must mirror the expected one: less becomes greater and greater becomes
    // less, while equivalent stays equivalent.
    EXPECT_EQ(back, c.want == O::less ? O::greater : (c.want == O::greater ? O::less : c.want));
  }
}

}  // namespace
}  // namespace tarnwick
