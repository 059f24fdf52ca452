// Filter evaluation over an in-memory source indexed with the metadata key
// helpers and the numeric index, checked against tables of expected matches
// and against a brute-force model that applies the filter semantics to each
// document's parsed metadata.
#include "query/filter_eval.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/ext_id_hash.h"
#include "index/meta_keys.h"
#include "index/numeric_bsi.h"
#include "query/filter.h"
#include "query/filter_json.h"

namespace tarnwick {
namespace {

using Kind = JsonValue::Kind;

// ---------------------------------------------------------------------------
// An in-memory FilterSource: the metadata maps of one index (or of one half
// of a snapshot), filled by the indexing rules for metadata members.
class FakeFilterSource {
 public:
  // The key format is fixed here and passed to every meta_key_* call in index_member, and
  // meta_key_format reports it back, so the evaluator builds its lookup keys in the same encoding
  // the values were stored in.
  explicit FakeFilterSource(uint32_t format = kMetaKeyFormatCurrent) : format_(format) {}

  // Field names known to the whole snapshot, when this source is one half of
  // it; otherwise the source's own maps decide.
  void share_known_fields(std::shared_ptr<std::set<std::string>> known) { shared_known_ = known; }
  // Must be called before any add: ext_to_int_ is keyed by the hash taken at add time, and remove
  // and lookup_external_id hash again with whatever function is set then.
  void set_hash(uint64_t (*hash)(std::string_view)) { hash_ = hash; }

  // Marks the id live, maps the hash of its external id to it, then walks the top-level members of
  // the metadata, which must parse as a JSON object; a failed assertion returns from this helper
  // early. Each member other than an external-id field is recorded as present when non-null, then
  // either parked as unindexed (when named in skip_index) or indexed by kind. For example {"f":
  // "x", "g": 1} with skip_index {"f"} leaves f present and unindexed, and g present, in the
  // numeric index and under its integer key.
  void add(DocId id, const std::string& ext_id, const std::string& metadata,
           const std::set<std::string>& skip_index = {}) {
    valid_.add(id);
    stored_ext_[id] = ext_id;
    // On a hash collision the later id overwrites the earlier one; lookup_external_id compensates
    // by comparing the stored text.
    ext_to_int_[hash_(ext_id)] = id;
    Result<JsonValue> meta = parse_json_value(metadata);
    ASSERT_TRUE(meta.ok() && meta->is_object()) << metadata;
    for (const JsonMember& m : meta->members) {
      // External-id fields never reach presence, values or unindexed maps, so filters on them can
      // only be answered through lookup_external_id; the metadata "id" of d7 is therefore
      // invisible.
      if (is_external_id_field(m.name)) continue;
      // Inserted even for null values, and field_known consults only this set once it is shared,
      // so a field seen in either half of a snapshot is known to both.
      if (shared_known_) shared_known_->insert(m.name);
      // Null values are not presence, so "$exists": true and "$ne": null leave them out.
      if (!m.value.is_null()) presence_[m.name].add(id);
      if (skip_index.count(m.name)) {
        // A skipped member sits in no value bitmap, so equality never finds it, while the
        // unindexed_ entry keeps the field known when no shared set is used.
        if (!m.value.is_null()) unindexed_[m.name].add(id);
        continue;
      }
      index_member(m.name, m.value, id);
    }
  }

  // Only the live bit and the hash mapping go; value, presence and numeric entries stay behind, so
  // evaluation has to intersect with live_set to drop the document.
  void remove(DocId id) {
    valid_.remove(id);
    ext_to_int_.erase(hash_(stored_ext_[id]));
  }

  // FilterSource.
  const Bitmap& live_set() const { return valid_; }
  uint32_t meta_key_format() const { return format_; }
  // Without a shared set a field counts as known when any of the three value maps has it; presence
  // alone is not consulted.
  bool field_known(std::string_view field) const {
    const std::string f(field);
    if (shared_known_) return shared_known_->count(f) > 0;
    return values_.count(f) || numeric_.count(f) || unindexed_.count(f);
  }
  // Returns null for an unknown field or key; std::map nodes do not move on insertion, so a
  // returned pointer stays valid across later adds.
  const Bitmap* value_bitmap(std::string_view field, std::string_view key) const {
    auto fit = values_.find(std::string(field));
    if (fit == values_.end()) return nullptr;
    auto kit = fit->second.find(std::string(key));
    return kit == fit->second.end() ? nullptr : &kit->second;
  }
  const Bitmap* presence_bitmap(std::string_view field) const {
    auto it = presence_.find(std::string(field));
    return it == presence_.end() ? nullptr : &it->second;
  }
  const NumericBsiIndex* numeric_index(std::string_view field) const {
    auto it = numeric_.find(std::string(field));
    return it == numeric_.end() ? nullptr : &it->second;
  }
  // Hashing finds a candidate id, and the stored text must then equal the asked id. With every id
  // hashing to 7, adding "alpha" as 0 and "beta" as 1 leaves 7 -> 1; looking up "alpha" reaches id
  // 1, whose stored text "beta" differs, so nothing is returned.
  std::optional<DocId> lookup_external_id(std::string_view ext_id) const {
    auto it = ext_to_int_.find(hash_(ext_id));
    if (it == ext_to_int_.end()) return std::nullopt;
    if (stored_ext_.at(it->second) != ext_id) return std::nullopt;
    return it->second;
  }

 private:
  // Creates the field's key map and the key's bitmap on first use.
  void add_key(const std::string& field, const std::string& key, DocId id) {
    values_[field][key].add(id);
  }

  // Chooses where a single metadata value is indexed by its JSON kind. Scalars go under an encoded
  // key, finite scalar numbers into the numeric index, array elements under keys only, and
  // anything with no usable key into unindexed_, which keeps it present yet equal to nothing.
  void index_member(const std::string& field, const JsonValue& v, DocId id) {
    switch (v.kind) {
      case Kind::kNull:
        // The guard in add has already kept this null out of presence_, so the field becomes known
        // without any document being present in it.
        unindexed_[field];  // registers the field, adds no id
        return;
      case Kind::kBool:
        add_key(field, meta_key_bool(format_, v.boolean), id);
        return;
      case Kind::kString:
        add_key(field, meta_key_string(format_, v.text), id);
        return;
      case Kind::kNumber: {
        // A literal outside the finite double range, such as d9's 1e999, fails here and is kept as
        // present but unindexed.
        std::optional<double> x = parse_finite_double(v.text);
        if (!x) {
          unindexed_[field].add(id);
          return;
        }
        // A scalar number enters the numeric index, the structure range operators need, and is not
        // stored under meta_key_num as array elements are.
        numeric_[field].insert(id, *x);
        // An extra exact-integer key lets equality tell apart integers that share a double;
        // LegacyKeyFormat expects big integers to compare as doubles under format 0.
        if (auto key = meta_key_int_for_number(format_, v.text)) add_key(field, *key, id);
        return;
      }
      case Kind::kArray: {
        bool any = false;
        for (const JsonValue& item : v.items) {
          if (item.kind == Kind::kBool) {
            add_key(field, meta_key_bool(format_, item.boolean), id);
            any = true;
          } else if (item.kind == Kind::kString) {
            add_key(field, meta_key_string(format_, item.text), id);
            any = true;
          } else if (item.kind == Kind::kNumber) {
            if (std::optional<double> x = parse_finite_double(item.text)) {
              // Array numbers are keyed by their double value, so the element -0.0 in d10 is found
              // by the filter {"tags": 0}; array elements never enter the numeric index, which is
              // why ranges ignore them.
              add_key(field, meta_key_num(*x), id);
              if (auto key = meta_key_int_for_number(format_, item.text)) add_key(field, *key, id);
              any = true;
            }
          }
        }
        // An array that yields no key, such as d1's empty array or one holding only nulls, nested
        // arrays or objects, stays present but unindexed.
        if (!any) unindexed_[field].add(id);
        return;
      }
      case Kind::kObject:
        unindexed_[field].add(id);
        return;
    }
  }

  uint32_t format_;
  uint64_t (*hash_)(std::string_view) = &ext_id_hash;
  Bitmap valid_;
  // Kept after remove and read through at() by lookup_external_id.
  std::map<DocId, std::string> stored_ext_;
  // Holds one id per hash; a collision keeps only the last document added.
  std::map<uint64_t, DocId> ext_to_int_;
  // Field name to encoded value key to the documents holding that value.
  std::map<std::string, std::map<std::string, Bitmap>> values_;
  std::map<std::string, NumericBsiIndex> numeric_;
  // Documents whose value is present but unkeyed; an empty bitmap here only registers the field as
  // known.
  std::map<std::string, Bitmap> unindexed_;
  // Every document with a non-null value, indexed or not, which is the set that "$exists" reads.
  std::map<std::string, Bitmap> presence_;
  // Null unless share_known_fields was called; when set it replaces the per-source maps in
  // field_known.
  std::shared_ptr<std::set<std::string>> shared_known_;
};

// Checks at compile time that the fake meets the FilterSource concept that evaluate_filter
// requires.
static_assert(FilterSource<FakeFilterSource>);

// ---------------------------------------------------------------------------
// Brute-force model: the filter semantics applied to one document's parsed
// metadata (key format 1).
struct ModelDoc {
  DocId id;
  std::string ext_id;
  JsonValue meta;
  // Deletion clears this flag instead of erasing the entry.
  bool live = true;
};

class Model {
 public:
  // Names of every metadata member, including those whose value is null, become known, mirroring
  // the fake's registration; the assertion does not require an object here.
  void add(DocId id, const std::string& ext_id, const std::string& metadata) {
    Result<JsonValue> meta = parse_json_value(metadata);
    ASSERT_TRUE(meta.ok()) << metadata;
    for (const JsonMember& m : meta->members) {
      if (!is_external_id_field(m.name)) known_.insert(m.name);
    }
    docs_.push_back({id, ext_id, std::move(*meta), true});
  }
  // Marks every entry with this id dead.
  void remove(DocId id) {
    for (ModelDoc& d : docs_) {
      if (d.id == id) d.live = false;
    }
  }

  // Scans every document, skipping dead ones and, when candidates is non-null, those outside it; a
  // null pointer means no restriction.
  Bitmap evaluate(const Filter& f, const Bitmap* candidates) const {
    Bitmap out;
    for (const ModelDoc& d : docs_) {
      if (!d.live || (candidates && !candidates->contains(d.id))) continue;
      if (matches(d, f)) out.add(d.id);
    }
    return out;
  }

 private:
  bool known(const std::string& field) const { return known_.count(field) > 0; }

  // External-id fields are never read from metadata, so both the model and the fake ignore a
  // metadata member named "id".
  static const JsonValue* member(const ModelDoc& d, const std::string& field) {
    if (is_external_id_field(field)) return nullptr;
    return d.meta.find(field);
  }

  static bool has_value(const ModelDoc& d, const std::string& field) {
    const JsonValue* v = member(d, field);
    return v && !v->is_null();
  }

  // The value itself, or each element when it is an array.
  template <class Fn>
  static bool any_candidate_value(const JsonValue* v, Fn&& fn) {
    if (!v) return false;
    if (v->kind != Kind::kArray) return fn(*v);
    for (const JsonValue& item : v->items) {
      if (fn(item)) return true;
    }
    return false;
  }

  // A null literal matches a document lacking a non-null value, but only for a field some document
  // had. External ids compare text: true and false become "true" and "false", and a number keeps
  // its literal text, so 42 matches the id "42" while 42.0 does not. Other numbers compare exactly
  // when the literal is an integer beyond double precision, and otherwise as doubles.
  bool equals(const ModelDoc& d, const std::string& field, const FilterScalar& s) const {
    if (s.kind == FilterScalar::Kind::kNull) {
      return known(field) && !has_value(d, field);
    }
    if (is_external_id_field(field)) {
      const std::string text =
          s.kind == FilterScalar::Kind::kBool ? (s.boolean ? "true" : "false") : s.text;
      return d.ext_id == text;
    }
    const JsonValue* v = member(d, field);
    switch (s.kind) {
      case FilterScalar::Kind::kString:
        return any_candidate_value(
            v, [&](const JsonValue& x) { return x.kind == Kind::kString && x.text == s.text; });
      case FilterScalar::Kind::kBool:
        return any_candidate_value(
            v, [&](const JsonValue& x) { return x.kind == Kind::kBool && x.boolean == s.boolean; });
      case FilterScalar::Kind::kNumber: {
        std::optional<ExactInt> exact = exact_integer(s.text);
        // For {"big": 9007199254740993} this branch applies, so d3 matches and d4, whose
        // 9007199254740992 has the same double, does not.
        if (exact && beyond_double_precision(*exact)) {
          // Equality on the exact integer, never on the rounded double.
          return any_candidate_value(v, [&](const JsonValue& x) {
            // The parse_finite_double check keeps out-of-range values such as 1e999 from ever
            // matching.
            return x.kind == Kind::kNumber && parse_finite_double(x.text) &&
                   exact_integer(x.text) == exact;
          });
        }
        // A literal outside the double range equals nothing, so {"n": {"$ne": 1e999}} matches
        // every live document.
        if (!std::isfinite(s.number)) return false;
        return any_candidate_value(v, [&](const JsonValue& x) {
          return x.kind == Kind::kNumber && parse_finite_double(x.text) == s.number;
        });
      }
      default:
        return false;
    }
  }

  // Range operators look at scalar numbers only.
  static bool compares(const ModelDoc& d, const std::string& field, FilterOp op, double x) {
    if (!std::isfinite(x)) return false;
    const JsonValue* v = member(d, field);
    if (!v || v->kind != Kind::kNumber) return false;
    std::optional<double> y = parse_finite_double(v->text);
    if (!y) return false;
    switch (op) {
      case FilterOp::kGt:
        return *y > x;
      case FilterOp::kGte:
        return *y >= x;
      case FilterOp::kLt:
        return *y < x;
      case FilterOp::kLte:
        return *y <= x;
      default:
        return false;
    }
  }

  // A bare value means equality; an operator object is the conjunction of its terms, so an object
  // with no terms holds for every document.
  bool condition(const ModelDoc& d, const std::string& field, const FieldCondition& c) const {
    if (!c.is_operator_object) return equals(d, field, c.value);
    for (const FilterOpTerm& t : c.ops) {
      if (!op_holds(d, field, t)) return false;
    }
    return true;
  }

  // "$ne" is the plain negation of equality, so a document without the field matches {"nosuch":
  // {"$ne": "x"}}, except against null, where it means having a non-null value. "$in" holds when
  // any operand is equal, "$nin" when none is, so an empty list matches nothing or everything
  // respectively. "$exists" is false both ways for an unknown field; true or a nonzero number asks
  // for presence, and anything else asks for absence.
  bool op_holds(const ModelDoc& d, const std::string& field, const FilterOpTerm& t) const {
    switch (t.op) {
      case FilterOp::kEq:
        return equals(d, field, t.operands[0]);
      case FilterOp::kNe:
        if (t.operands[0].kind == FilterScalar::Kind::kNull) return has_value(d, field);
        return !equals(d, field, t.operands[0]);
      case FilterOp::kIn:
      case FilterOp::kNin: {
        bool any = false;
        // The tables expect a bare scalar after "$in" to act as a one-element list, so operands
        // always has at least one entry here.
        for (const FilterScalar& s : t.operands) any = any || equals(d, field, s);
        return t.op == FilterOp::kIn ? any : !any;
      }
      case FilterOp::kNot:
        return !condition(d, field, *t.negated);
      case FilterOp::kGt:
      case FilterOp::kGte:
      case FilterOp::kLt:
      case FilterOp::kLte:
        // Ranges use only the operand's double, so 9007199254740993 and 9007199254740992 compare
        // equal here and {"big": {"$gt": 9007199254740992}} matches nothing.
        return compares(d, field, t.op, t.operands[0].number);
      case FilterOp::kExists: {
        if (!known(field)) return false;
        const FilterScalar& s = t.operands[0];
        // For example "$exists": 2.5 wants presence, while 0, null and false want absence.
        const bool want = s.kind == FilterScalar::Kind::kBool
                              ? s.boolean
                              : (s.kind == FilterScalar::Kind::kNumber && s.number != 0);
        return has_value(d, field) == want;
      }
    }
    return false;
  }

  // A document must satisfy every "$and" clause and every field condition, at least one "$or"
  // clause when "$or" was given, and must not match "$not". So "$or": [] matches nothing, while {}
  // matches everything and hence "$not": {} matches nothing.
  bool matches(const ModelDoc& d, const Filter& f) const {
    for (const Filter& c : f.and_clauses) {
      if (!matches(d, c)) return false;
    }
    for (const FilterField& field : f.fields) {
      if (!condition(d, field.name, field.condition)) return false;
    }
    if (f.has_or) {
      bool any = false;
      for (const Filter& c : f.or_clauses) any = any || matches(d, c);
      if (!any) return false;
    }
    if (f.not_clause && matches(d, *f.not_clause)) return false;
    return true;
  }

  std::vector<ModelDoc> docs_;
  std::set<std::string> known_;
};

// ---------------------------------------------------------------------------
// A fixed corpus for the tables of expected matches.

struct Corpus {
  FakeFilterSource src;
  // Index i holds the external id of the document added i-th, which is also its DocId.
  std::vector<std::string> ext_ids;  // by internal id

  void add(const std::string& ext_id, const std::string& meta) {
    // Ids are dense in add order, so the 14th document, "gone", gets id 13.
    src.add(static_cast<DocId>(ext_ids.size()), ext_id, meta);
    ext_ids.push_back(ext_id);
  }
  // Ext ids of a result, in id order.
  std::vector<std::string> names(const Bitmap& b) const {
    std::vector<std::string> out;
    // Bitmap iteration is ascending, giving the id order the tables use.
    for (DocId id : b) out.push_back(ext_ids.at(id));
    return out;
  }
  // Builds the expected list for all_except cases from the live set, so the deleted "gone" is
  // never expected.
  std::vector<std::string> live_except(const std::set<std::string>& excluded) const {
    std::vector<std::string> out;
    for (DocId id : src.live_set()) {
      if (!excluded.count(ext_ids[id])) out.push_back(ext_ids[id]);
    }
    return out;
  }
};

// Each document exercises one edge: d1 an empty array, d2 negative zero, an object and a null, d3
// and d4 neighbouring integers at 2^53, d5 a mixed array, d7 a metadata "id" and a numeric string,
// d8 no fields, d9 a number outside the double range, and "42" and "true" external ids that typed
// literals can equal.
std::unique_ptr<Corpus> make_corpus() {
  auto c = std::make_unique<Corpus>();
  c->add("d0", R"({"n": 3, "tags": ["x", 2.5, true], "s": "hello"})");
  c->add("d1", R"({"n": 3.0, "tags": [], "s": "\u0000#bool:true"})");
  c->add("d2", R"({"n": -0.0, "o": {"k": 1}, "s": null})");
  c->add("d3", R"({"n": 9007199254740993, "big": 9007199254740993})");
  c->add("d4", R"({"n": 9007199254740992, "big": 9007199254740992})");
  c->add("d5", R"({"n": 1e300, "tags": [9007199254740993, "y", null, [1]]})");
  c->add("d6", R"({"n": -1.5, "flag": true})");
  c->add("d7", R"({"id": "meta-id", "n": "3"})");
  c->add("d8", R"({})");
  c->add("d9", R"({"n": 1e999})");
  c->add("d10", R"({"n": 0.1, "tags": [0.1, -0.0]})");
  c->add("42", R"({"k": 1})");
  c->add("true", R"({"k": 2})");
  c->add("gone", R"({"n": 3, "s": "hello", "tags": ["x"]})");
  // Removes "gone" after it was indexed, leaving its value entries behind.
  c->src.remove(13);
  return c;
}

struct EvalCase {
  const char* filter;
  std::vector<std::string> want;
  bool all_except = false;  // want lists the live documents NOT matched
};

// Each case is parsed, evaluated with no candidate set, and compared as external ids in id order;
// the first unparsable filter stops the test.
void check_cases(const Corpus& c, const std::vector<EvalCase>& cases) {
  for (const EvalCase& ec : cases) {
    Result<Filter> f = parse_filter(ec.filter);
    ASSERT_TRUE(f.ok()) << ec.filter << ": " << f.status().message();
    const std::vector<std::string> want =
        ec.all_except ? c.live_except(std::set<std::string>(ec.want.begin(), ec.want.end()))
                      : ec.want;
    EXPECT_EQ(c.names(evaluate_filter(c.src, *f, nullptr)), want) << ec.filter;
  }
}

TEST(FilterEvalTest, NumericEqualityAndRanges) {
  auto c = make_corpus();
  // Take {"n": {"$gt": 0}}: d2's -0.0 is not above zero, d6 is negative, d7 holds a string, d9 is
  // unindexed and d8, "42" and "true" lack n, leaving d0, d1, d3, d4, d5 and d10.
  check_cases(*c,
              {
                  // 3 and 3.0 are the same number; the string "3" is not.
                  {R"({"n": 3})", {"d0", "d1"}},
                  {R"({"n": 3.0})", {"d0", "d1"}},
                  {R"({"n": {"$eq": 3e0}})", {"d0", "d1"}},
                  {R"({"n": "3"})", {"d7"}},
                  {R"({"n": 3.0000000000000004})", {}},
                  // Negative zero is zero.
                  {R"({"n": 0})", {"d2"}},
                  {R"({"n": -0.0})", {"d2"}},
                  {R"({"n": {"$gt": 0}})", {"d0", "d1", "d3", "d4", "d5", "d10"}},
                  {R"({"n": {"$gt": -0.0}})", {"d0", "d1", "d3", "d4", "d5", "d10"}},
                  {R"({"n": {"$gte": 0}})", {"d0", "d1", "d2", "d3", "d4", "d5", "d10"}},
                  {R"({"n": {"$lt": 0}})", {"d6"}},
                  {R"({"n": {"$lte": -0.0}})", {"d2", "d6"}},
                  {R"({"n": {"$lte": 0.1}})", {"d2", "d6", "d10"}},
                  {R"({"n": {"$gte": 10, "$lt": 1e300}})", {"d3", "d4"}},
                  {R"({"n": {"$gte": 1e300}})", {"d5"}},
                  {R"({"n": {"$gt": 1e300}})", {}},
                  {R"({"n": {"$lte": -1.5}})", {"d6"}},
                  {R"({"n": {"$lt": -1e308}})", {}},
                  {R"({"n": {"$gt": -1e308}})", {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d10"}},
                  {R"({"n": {"$lte": 1.7976931348623157e308}})",
                   {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d10"}},
                  // Operands beyond the double range match nothing.
                  {R"({"n": {"$lt": 1e999}})", {}},
                  {R"({"n": {"$gt": -1e999}})", {}},
                  {R"({"n": 1e999})", {}},
                  {R"({"n": {"$ne": 1e999}})", {}, true},
                  // Ranges see only scalar numbers, not array elements.
                  {R"({"tags": {"$gt": 2}})", {}},
                  {R"({"n": {"$ne": 3}})", {"d0", "d1"}, true},
              });
}

TEST(FilterEvalTest, ExactIntegersBeyondDoublePrecision) {
  auto c = make_corpus();
  // The "$ne" row still lists d3, whose exact integer differs, plus every document without "big".
  check_cases(*c, {
                      // d3 holds 2^53 + 1, whose double is 2^53 like d4's value.
                      {R"({"n": 9007199254740993})", {"d3"}},
                      {R"({"n": 9007199254740992})", {"d4"}},
                      {R"({"big": 9007199254740993})", {"d3"}},
                      {R"({"big": {"$eq": 9007199254740992}})", {"d4"}},
                      {R"({"big": {"$ne": 9007199254740992}})", {"d4"}, true},
                      {R"({"big": {"$in": [9007199254740993, 1]}})", {"d3"}},
                      {R"({"big": {"$nin": [9007199254740993]}})", {"d3"}, true},
                      // A non-integral literal rounds to an integral double first.
                      {R"({"big": 9007199254740992.0})", {"d4"}},
                      // Ranges go through the doubles.
                      {R"({"big": {"$gte": 9007199254740992}})", {"d3", "d4"}},
                      {R"({"big": {"$gt": 9007199254740992}})", {}},
                      // Inside arrays too.
                      {R"({"tags": 9007199254740993})", {"d5"}},
                      {R"({"tags": 9007199254740992})", {}},
                  });
}

TEST(FilterEvalTest, ArraysStringsNullsAndPresence) {
  auto c = make_corpus();
  // In the "$in" row with null, null matches the documents lacking n (d8, "42", "true") because n
  // is known, and 2.5 matches no scalar n.
  check_cases(*c, {
                      // Array membership by equality, of every scalar kind.
                      {R"({"tags": "x"})", {"d0"}},
                      {R"({"tags": 2.5})", {"d0"}},
                      {R"({"tags": true})", {"d0"}},
                      {R"({"tags": "y"})", {"d5"}},
                      {R"({"tags": 0.1})", {"d10"}},
                      {R"({"tags": 0})", {"d10"}},  // the element -0.0
                      {R"({"tags": 1})", {}},       // nested arrays are not indexed
                      {R"({"tags": {"$in": [2.5, "y"]}})", {"d0", "d5"}},
                      {R"({"tags": {"$in": "y"}})", {"d5"}},
                      {R"({"tags": {"$in": []}})", {}},
                      {R"({"tags": {"$nin": ["x", "y"]}})", {"d0", "d5"}, true},
                      {R"({"tags": {"$nin": []}})", {}, true},
                      {R"({"tags": {"$ne": 2.5}})", {"d0"}, true},
                      // A string starting with 0x00 is not a typed key.
                      {R"({"s": "\u0000#bool:true"})", {"d1"}},
                      {R"({"s": true})", {}},
                      {R"({"s": "hello"})", {"d0"}},
                      {R"({"s": "hell"})", {}},
                      // Null: absent or null, only for a field some document had.
                      {R"({"s": null})", {"d0", "d1"}, true},
                      {R"({"s": {"$eq": null}})", {"d0", "d1"}, true},
                      {R"({"s": {"$ne": null}})", {"d0", "d1"}},
                      {R"({"nosuch": null})", {}},
                      {R"({"nosuch": {"$ne": null}})", {}},
                      {R"({"nosuch": {"$ne": "x"}})", {}, true},
                      {R"({"nosuch": {"$exists": false}})", {}},
                      {R"({"nosuch": {"$exists": true}})", {}},
                      {R"({"s": {"$exists": true}})", {"d0", "d1"}},
                      {R"({"s": {"$exists": 1}})", {"d0", "d1"}},
                      {R"({"s": {"$exists": false}})", {"d0", "d1"}, true},
                      {R"({"s": {"$exists": 0}})", {"d0", "d1"}, true},
                      {R"({"s": {"$exists": null}})", {"d0", "d1"}, true},
                      // Unindexed values (object, empty array, out-of-range number)
                      // are present but equal to nothing.
                      {R"({"o": {"$exists": true}})", {"d2"}},
                      {R"({"n": {"$exists": true}})", {"d8", "42", "true"}, true},
                      {R"({"tags": {"$exists": true}})", {"d0", "d1", "d5", "d10"}},
                      {R"({"n": {"$in": [null, 2.5]}})",
                       {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d9", "d10"},
                       true},
                  });
}

TEST(FilterEvalTest, ExternalIdsAndLogic) {
  auto c = make_corpus();
  // {"id": null} matches nothing because external-id fields are never known. In the last row, $gt
  // 0 gives d0, d1, d3, d4, d5 and d10; the "$not" removes d0 and d1 for n 3 and d10 for its tag
  // 0.1.
  check_cases(
      *c,
      {
          {R"({"id": "d3"})", {"d3"}},
          {R"({"_id": "d3"})", {"d3"}},
          {R"({"id": "meta-id"})", {}},  // metadata "id" is not indexed
          {R"({"id": "gone"})", {}},     // deleted
          {R"({"id": 42})", {"42"}},
          {R"({"id": 42.0})", {}},  // the number's text is compared
          {R"({"id": true})", {"true"}},
          {R"({"id": {"$in": ["d1", "d2", "zz"]}})", {"d1", "d2"}},
          {R"({"id": {"$ne": "d1"}})", {"d1"}, true},
          {R"({"id": {"$nin": [42, "d0"]}})", {"42", "d0"}, true},
          {R"({"id": {"$gt": 1}})", {}},
          {R"({"id": null})", {}},
          {R"({"id": {"$exists": true}})", {}},
          // Logic.
          {R"({})", {}, true},
          {R"({"$and": []})", {}, true},
          {R"({"$or": []})", {}},
          {R"({"$or": [{"n": 3}, {"flag": true}]})", {"d0", "d1", "d6"}},
          {R"({"$not": {"n": 3}})", {"d0", "d1"}, true},
          {R"({"$not": {}})", {}},
          {R"({"n": {"$not": {"$gt": 0}}})", {"d0", "d1", "d3", "d4", "d5", "d10"}, true},
          {R"({"n": {"$not": 3}})", {"d0", "d1"}, true},
          {R"({"$and": [{"n": {"$gt": 0}}, {"tags": "x"}]})", {"d0"}},
          {R"({"$and": [{"n": {"$gt": 0}}], "$or": [{"s": "hello"}, {"k": 1}],
                          "tags": {"$exists": true}})",
           {"d0"}},
          {R"({"n": {"$gt": 0}, "$not": {"$or": [{"n": 3}, {"tags": 0.1}]}})", {"d3", "d4", "d5"}},
      });
}

TEST(FilterEvalTest, CandidatesRestrictTheResult) {
  auto c = make_corpus();
  // Candidates may name deleted or unknown ids; they never come back.
  Bitmap candidates = Bitmap::bitmapOf(4, 0, 6, 13, 999);
  Result<Filter> all = parse_filter("{}");
  Result<Filter> three = parse_filter(R"({"n": 3})");
  // Both live candidates have a value for n, so this yields nothing.
  Result<Filter> none = parse_filter(R"({"n": null})");
  EXPECT_EQ(c->names(evaluate_filter(c->src, *all, &candidates)),
            (std::vector<std::string>{"d0", "d6"}));
  EXPECT_EQ(c->names(evaluate_filter(c->src, *three, &candidates)),
            (std::vector<std::string>{"d0"}));
  EXPECT_TRUE(evaluate_filter(c->src, *none, &candidates).isEmpty());
  Bitmap empty;
  // An empty candidate set, unlike a null pointer, restricts the result to nothing.
  EXPECT_TRUE(evaluate_filter(c->src, *all, &empty).isEmpty());
}

TEST(FilterEvalTest, ExternalIdNeedsTheStoredIdNotJustTheHash) {
  // Every id hashes alike: the map keeps the last one, and a lookup of any
  // other id must be refused after comparing the stored id.
  FakeFilterSource src;
  // Every id hashes to 7, so adding "beta" replaces the mapping for "alpha".
  src.set_hash([](std::string_view) -> uint64_t { return 7; });
  src.add(0, "alpha", "{}");
  src.add(1, "beta", "{}");
  Result<Filter> beta = parse_filter(R"({"id": "beta"})");
  Result<Filter> alpha = parse_filter(R"({"id": "alpha"})");
  EXPECT_EQ(evaluate_filter(src, *beta, nullptr), Bitmap::bitmapOf(1, 1));
  EXPECT_TRUE(evaluate_filter(src, *alpha, nullptr).isEmpty());
}

TEST(FilterEvalTest, SkippedFieldsArePresentButUnindexed) {
  FakeFilterSource src;
  // Document 0 has "f" present but unindexed, so only document 1 is found by value while both
  // count for "$exists".
  src.add(0, "a", R"({"f": "x", "g": 1})", {"f"});
  src.add(1, "b", R"({"f": "x"})");
  auto eval = [&](const char* text) {
    Result<Filter> f = parse_filter(text);
    EXPECT_TRUE(f.ok()) << text;
    return evaluate_filter(src, *f, nullptr);
  };
  EXPECT_EQ(eval(R"({"f": "x"})"), Bitmap::bitmapOf(1, 1));
  EXPECT_EQ(eval(R"({"f": {"$exists": true}})"), Bitmap::bitmapOf(2, 0, 1));
  // Both documents hold a non-null "f", so nothing matches null.
  EXPECT_EQ(eval(R"({"f": null})"), Bitmap());
}

TEST(FilterEvalTest, LegacyKeyFormat) {
  // Format 0: strings verbatim, booleans as "true"/"false", no exact-integer
  // keys (big integers compare as doubles).
  FakeFilterSource src(kMetaKeyFormatLegacy);
  // Under format 0 the string "true" and the boolean true share a key, and both big integers match
  // the same literal through their doubles.
  src.add(0, "a", R"({"f": "true", "big": 9007199254740993, "s": "\u0000x"})");
  src.add(1, "b", R"({"f": true, "big": 9007199254740992})");
  auto eval = [&](const char* text) {
    Result<Filter> f = parse_filter(text);
    EXPECT_TRUE(f.ok()) << text;
    return evaluate_filter(src, *f, nullptr);
  };
  EXPECT_EQ(eval(R"({"f": true})"), Bitmap::bitmapOf(2, 0, 1));
  EXPECT_EQ(eval(R"({"f": "true"})"), Bitmap::bitmapOf(2, 0, 1));
  EXPECT_EQ(eval(R"({"big": 9007199254740993})"), Bitmap::bitmapOf(2, 0, 1));
  EXPECT_EQ(eval(R"({"s": "\u0000x"})"), Bitmap::bitmapOf(1, 0));
}

// ---------------------------------------------------------------------------
// Randomised comparison with the brute-force model.

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// Builds random documents and filters as JSON text from one seeded mt19937, so a failing filter
// reproduces from the seed; every output is meant to parse.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Uniform in 0..n-1, so n must be at least 1.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool coin(int percent) { return static_cast<int>(pick(100)) < percent; }

  // Mixes equal values written differently, integers near 2^53 and literals outside the finite
  // double range, the cases where key and double comparison can disagree.
  std::string number() {
    static const char* kNumbers[] = {"3",
                                     "3.0",
                                     "-0.0",
                                     "0",
                                     "2.5",
                                     "-7",
                                     "1e20",
                                     "100000000000000000000",
                                     "9007199254740992",
                                     "9007199254740993",
                                     "-9007199254740993",
                                     "18446744073709551615",
                                     "1e999",
                                     "0.1",
                                     "1e-999",
                                     "-1.5",
                                     "1e300",
                                     "9007199254740992.0",
                                     "2"};
    return kNumbers[pick(std::size(kNumbers))];
  }
  std::string string() {
    // The NUL-prefixed entries need explicit lengths, since a string literal would stop at the
    // NUL; "true" and "3" share text with a boolean, a number and two special external ids.
    static const std::string kStrings[] = {
        "a", "b", "", std::string("\0a", 2), std::string("\0#bool:true", 11), "true", "3"};
    return json_string(kStrings[pick(std::size(kStrings))]);
  }
  std::string scalar(bool allow_null) {
    // pick(3) can never reach the null case, which is why allow_null gates it.
    switch (pick(allow_null ? 4 : 3)) {
      case 0:
        return number();
      case 1:
        return string();
      case 2:
        return coin(50) ? "true" : "false";
      default:
        return "null";
    }
  }
  std::string field() {
    static const char* kFields[] = {"a", "b", "tags", "id", "_id", "x", "rare"};
    return kFields[pick(std::size(kFields))];
  }

  // Two in six values are scalars, two in six arrays of up to three items (each with a 15% chance
  // of a nested array or an empty object), one in six an object and one in six a number.
  std::string doc_value() {
    switch (pick(6)) {
      case 0:
      case 1:
        return scalar(true);
      case 2:
      case 3: {
        std::string arr = "[";
        const size_t n = pick(4);
        for (size_t i = 0; i < n; ++i) {
          if (i) arr += ",";
          arr += coin(15) ? (coin(50) ? "[1]" : "{}") : scalar(true);
        }
        return arr + "]";
      }
      case 4:
        return R"({"k": 3})";
      default:
        return number();
    }
  }
  // Each of five fields appears with 60% chance; "_id" and "rare" never appear, so filters naming
  // them hit unknown fields, and a metadata "id" is ignored on both sides.
  std::string doc() {
    std::string out = "{";
    bool first = true;
    for (const char* f : {"a", "b", "tags", "id", "x"}) {
      if (!coin(60)) continue;
      if (!first) out += ",";
      first = false;
      out += json_string(f) + ":" + doc_value();
    }
    return out + "}";
  }

  std::string condition(int depth) {
    // A bare scalar, 35% of the time, becomes equality.
    if (coin(35)) return scalar(true);
    std::string out = "{";
    const size_t n = 1 + pick(2);
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ",";
      // Case 6 falls to "$not", reachable only while depth is positive, which bounds the
      // recursion.
      switch (pick(depth > 0 ? 7 : 6)) {
        case 0:
          out += std::string(coin(50) ? "\"$eq\"" : "\"$ne\"") + ":" + scalar(true);
          break;
        case 1: {
          static const char* kRange[] = {"\"$gt\"", "\"$gte\"", "\"$lt\"", "\"$lte\""};
          out += std::string(kRange[pick(4)]) + ":" + number();
          break;
        }
        case 2:
        case 3: {
          out += coin(50) ? "\"$in\":" : "\"$nin\":";
          // One in five "$in"/"$nin" operands is a bare scalar instead of a list.
          if (coin(20)) {
            out += scalar(true);
          } else {
            out += "[";
            const size_t k = pick(4);
            for (size_t j = 0; j < k; ++j) out += (j ? "," : "") + scalar(true);
            out += "]";
          }
          break;
        }
        case 4: {
          static const char* kExists[] = {"true", "false", "null", "0", "1", "2.5"};
          out += std::string("\"$exists\":") + kExists[pick(6)];
          break;
        }
        case 5:
          out += "\"$eq\":" + scalar(true);
          break;
        default:
          out += "\"$not\":" + condition(depth - 1);
          break;
      }
    }
    return out + "}";
  }

  // Emits up to three entries, possibly none. At depth 0 every entry is a field condition; above
  // it, kinds 3 to 5 add "$and", "$or" and "$not" over subfilters one level shallower.
  std::string filter(int depth) {
    std::string out = "{";
    const size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ",";
      const size_t kind = depth > 0 ? pick(6) : 0;
      if (kind == 3 || kind == 4) {
        out += kind == 3 ? "\"$and\":[" : "\"$or\":[";
        const size_t k = pick(3);
        for (size_t j = 0; j < k; ++j) out += (j ? "," : "") + filter(depth - 1);
        out += "]";
      } else if (kind == 5) {
        out += "\"$not\":" + filter(depth - 1);
      } else {
        // Depth 2 lets field conditions nest "$not" twice.
        out += json_string(field()) + ":" + condition(2);
      }
    }
    return out + "}";
  }

 private:
  std::mt19937 rng_;
};

// Compares the real evaluator over the fake with the model on 3000 random filters, half restricted
// by random candidate sets.
TEST(FilterEvalTest, AgreesWithBruteForceModel) {
  Generator gen(20240611);
  FakeFilterSource src;
  Model model;
  const DocId kDocs = 80;
  for (DocId id = 0; id < kDocs; ++id) {
    // External ids that numbers and booleans can equal, too.
    static const char* kSpecial[] = {"3", "true", "2.5", "-7"};
    // Ids 0 to 3 get external ids that number and boolean literals can equal.
    const std::string ext = id < 4 ? kSpecial[id] : "doc-" + std::to_string(id);
    const std::string meta = gen.doc();
    src.add(id, ext, meta);
    model.add(id, ext, meta);
  }
  // Deletes ids 0, 7, ..., 77 in both, including the special id "3".
  for (DocId id = 0; id < kDocs; id += 7) {
    src.remove(id);
    model.remove(id);
  }
  int nonempty = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = gen.filter(2);
    Result<Filter> f = parse_filter(text);
    ASSERT_TRUE(f.ok()) << text << ": " << f.status().message();
    Bitmap candidates;
    // The last three candidate ids have no document, checking that such ids never appear in a
    // result.
    for (DocId id = 0; id < kDocs + 3; ++id) {
      if (gen.coin(60)) candidates.add(id);
    }
    const Bitmap* restrict_to = gen.coin(50) ? &candidates : nullptr;
    const Bitmap got = evaluate_filter(src, *f, restrict_to);
    const Bitmap want = model.evaluate(*f, restrict_to);
    // Stops at the first disagreement, printing the filter and both bitmaps.
    ASSERT_EQ(got, want) << text << "\n got  " << got.toString() << "\n want " << want.toString();
    if (!got.isEmpty()) ++nonempty;
  }
  // The generator must produce filters that select something, or the
  // comparison proves little.
  EXPECT_GT(nonempty, 1000);
}

// Splits the same documents into base and delta halves that share one known-field set, and expects
// the split evaluation to equal the evaluation of one whole index.
TEST(FilterEvalTest, SplitViewAgreesWithWholeIndex) {
  // Base: documents 0..49 at the fold; delta: 50..79 added after it. Some
  // base and delta documents are deleted after the fold.
  Generator gen(77);
  FakeFilterSource whole;
  FakeFilterSource base;
  FakeFilterSource delta;
  auto known = std::make_shared<std::set<std::string>>();
  base.share_known_fields(known);
  // Sharing makes a field seen only in base known to delta, which the null and "$exists": false
  // checks below depend on.
  delta.share_known_fields(known);
  Bitmap deleted_since_fold;
  for (DocId id = 0; id < 80; ++id) {
    std::string meta = gen.doc();
    if (id == 10) meta = R"({"rare": 5, "a": "a"})";  // the only document with "rare"
    if (id == 60) meta = "{}";                        // a delta document without any field
    const std::string ext = "doc-" + std::to_string(id);
    whole.add(id, ext, meta);
    (id < 50 ? base : delta).add(id, ext, meta);
  }
  // Only delta deletions are applied to delta; the split result must still drop base ids 3 and 17,
  // listed only in deleted_since_fold, to equal the whole index.
  for (DocId id : {3u, 17u, 55u, 71u}) {
    whole.remove(id);
    deleted_since_fold.add(id);
    if (id >= 50) delta.remove(id);  // base documents stay in base.valid
  }
  for (int i = 0; i < 1500; ++i) {
    const std::string text = gen.filter(2);
    Result<Filter> f = parse_filter(text);
    ASSERT_TRUE(f.ok()) << text;
    Bitmap candidates;
    for (DocId id = 0; id < 80; ++id) {
      if (gen.coin(70)) candidates.add(id);
    }
    const Bitmap* restrict_to = gen.coin(50) ? &candidates : nullptr;
    ASSERT_EQ(evaluate_filter_split(base, delta, deleted_since_fold, *f, restrict_to),
              evaluate_filter(whole, *f, restrict_to))
        << text;
  }
  // A delta document lacking a field that only base documents have still
  // matches equality with null and "$exists" false.
  for (const char* text : {R"({"rare": null})", R"({"rare": {"$exists": false}})"}) {
    Result<Filter> f = parse_filter(text);
    const Bitmap got = evaluate_filter_split(base, delta, deleted_since_fold, *f, nullptr);
    // Document 60 lies in delta and has no fields, so it can only match through the shared known
    // set.
    EXPECT_TRUE(got.contains(60)) << text;
    EXPECT_EQ(got, evaluate_filter(whole, *f, nullptr)) << text;
  }

  // With an empty delta the base answers alone.
  FakeFilterSource empty_delta;
  Bitmap none;
  Result<Filter> all = parse_filter("{}");
  // With no delta documents and nothing deleted since the fold, {} returns exactly base's live
  // set.
  EXPECT_EQ(evaluate_filter_split(base, empty_delta, none, *all, nullptr), base.live_set());
}

}  // namespace
}  // namespace tarnwick
